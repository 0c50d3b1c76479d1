// The quantizer probe of the build's default instruction set.
#if defined(__GNUC__)
#include "kernel_probe-inl.h"

const zeltest::QuantizerProbe* zeltest::BaselineQuantizerProbe() { return &kProbe; }
#else
#include "kernel_probe.h"

const zeltest::QuantizerProbe* zeltest::BaselineQuantizerProbe() { return nullptr; }
#endif
