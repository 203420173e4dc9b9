// A shared library of its own for the library folder test: its code lives outside the test program.
extern "C" __attribute__((visibility("default"))) const void* zentLibraryProbeAddress() {
    return reinterpret_cast<const void*>(&zentLibraryProbeAddress);
}
