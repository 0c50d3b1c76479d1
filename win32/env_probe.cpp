// Two exports of the probe DLL (ZelJpegEncoderProbe.dll: the library's own
// objects and these), for zel_env_threads.exe to see what the process
// environment made a handle do without timing it: the bands its last pass
// was coded in and the backend it runs. The DLL that ships has the six
// exports alone.
#include <cstdint>

#include "api/handle_state.h"

extern "C" __declspec(dllexport) std::uint32_t ZelProbeLastPassBands(JpegHandle* handle) {
    return handle == nullptr ? 0 : zel::StateOf(*handle).lastPassBands;
}

extern "C" __declspec(dllexport) const char* ZelProbeBackend(JpegHandle* handle) {
    return handle == nullptr ? "" : zel::StateOf(*handle).backend->name;
}
