// The load/unload entry of the Windows library. The library keeps no global
// state, so there is nothing to set up or tear down: every reason succeeds.
#if defined(_WIN32)

extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}

#endif
