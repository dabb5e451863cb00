// A stand-in for the module's marker that gives the wrong answer, preloaded
// to show that qvxinflate refuses a module it does not recognise.
extern "C" __attribute__((visibility("default"))) int QUORVEL_TESKAR_INTERNAL_QVXzlibIntf()
{
    return 0;
}
