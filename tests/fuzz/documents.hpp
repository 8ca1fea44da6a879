// Valid documents of the earlier layout that surround the fuzzed one, so
// that every step after the fuzzed document's own has something to do.
#pragma once

#include <string>

inline const std::string managed_conf = R"({
  "DeviceInfo": {"Manager": "studio-manager"},
  "Registered": {"mixer": {"LoopbackId": 0, "User": "mixer"}},
  "Version": 3
})";

// Loops back to the device from an ALSA capture device.
inline const std::string loopback_stream = R"({
  "Profile": "default",
  "Enabled": true,
  "EnabledByAction": {"Action": "start"},
  "Source": {"Type": "alsa", "Device": "hw:0,0"},
  "Sinks": [{"Address": "127.0.0.1", "Port": 5004}]
})";

inline const std::string remote_stream = R"({
  "Profile": "minimal",
  "Source": {"Type": "pipewire", "Device": "monitor"},
  "Sinks": [{"Address": "239.1.2.3"}],
  "SRTP": {"SRTPKey": "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"}
})";

// Partners of streams a and b.
inline const std::string receive_sources = R"({
  "Sources": {
    "a": {"Profile": "default", "ValidateSrcId": true},
    "b": {"AlsaDevice": "hw:1,0", "Enabled": false}
  },
  "Sink": {"Device": "default"}
})";
