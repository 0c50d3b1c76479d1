// The quantizer probe built for AVX2 (this file alone is compiled with
// -mavx2); the tests run it only on processors that have it.
#if defined(__AVX2__)
#include "kernel_probe-inl.h"

const zeltest::QuantizerProbe* zeltest::Avx2QuantizerProbe() { return &kProbe; }
#else
#include "kernel_probe.h"

const zeltest::QuantizerProbe* zeltest::Avx2QuantizerProbe() { return nullptr; }
#endif
