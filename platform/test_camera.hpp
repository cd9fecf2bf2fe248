// The synthetic test camera: a moving pattern in NV12 or YUYV at announced
// sizes and rates, paced in real time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/camera_device.hpp"

namespace camdev {

inline constexpr const char* kTestNode = "testcam:0";

std::shared_ptr<DeviceLayer> test_camera_layer();
// VN_TESTCAM is exactly "1".
bool test_camera_wanted();
// The synthetic camera's picture number `n` as packed NV12.
void test_pattern_nv12(uint32_t width, uint32_t height, uint64_t n, std::vector<uint8_t>& out);

}  // namespace camdev
