/*
 * Keeps one unowned listener pointer for the process, null until listenToModule() sets it.
 */
#include "module_events.h"

namespace qvxinflate {

namespace {

ModuleEvents* listener = nullptr;

} // namespace

void listenToModule(ModuleEvents* events)
{
    listener = events;
}

ModuleEvents* moduleListener()
{
    return listener;
}

} // namespace qvxinflate
