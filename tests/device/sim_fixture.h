// Test fixtures for the device link: a temporary sim folder, emulated devices
// served in it, and packages made from plain contents through the real writer
// and loader.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "device/device_link.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/package_writer.h"
#include "package/update_package.h"
#include "tests/temp_folder.h"

namespace pelmora::test {

inline DeviceProfile Profile(const char* name, const BuildConfig& config) {
    std::optional<DeviceProfile> p = MakeProfile(name, config);
    EXPECT_TRUE(p.has_value()) << name;
    return p.value_or(DeviceProfile{});
}

// Starts an emulated device in `folder`; null (and a test failure) when it cannot.
inline std::unique_ptr<SimLinkServer> ServeDevice(const std::string& folder, const std::string& name,
                                                  const DeviceProfile& profile, const BuildConfig& config) {
    auto server = std::make_unique<SimLinkServer>(folder, name, StrictDevice(profile, config));
    std::string error;
    if (!server->Start(&error)) {
        ADD_FAILURE() << "cannot serve the emulated device: " << error;
        return nullptr;
    }
    return server;
}

// The package the loader makes of `contents`.
inline UpdatePackage LoadContents(const PackageContents& contents, const BuildConfig& config) {
    std::vector<uint8_t> bytes;
    std::string error;
    UpdatePackage package;
    EXPECT_TRUE(WritePackage(contents, config, bytes, &error)) << error;
    EXPECT_TRUE(LoadPackageFromBuffer(package, bytes.data(), bytes.size(), config));
    return package;
}

// Deterministic bytes that differ from block to block.
inline std::vector<uint8_t> Pattern(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// `plain` filled with 0xFF to a multiple of 256: what the device holds.
inline std::vector<uint8_t> Filled(std::vector<uint8_t> plain) {
    plain.resize((plain.size() + 255) / 256 * 256, 0xFF);
    return plain;
}

}  // namespace pelmora::test
