// The module marker: hosts look it up by its plain name to recognise the
// module.

#include "QVXzlibIntf.h"

extern "C" int QVXZLIBINTF_CALL QUORVEL_TESKAR_INTERNAL_QVXzlibIntf()
{
    return 1;
}
