// The machine's device layer: the V4L2 devices, then the synthetic camera when
// VN_TESTCAM is exactly "1".
#include "platform/camera_device.hpp"

#include "platform/test_camera.hpp"
#include "platform/v4l2_camera.hpp"

namespace camdev {

namespace {

class SystemLayer final : public DeviceLayer {
 public:
  std::vector<DeviceInfo> devices() override {
    auto v = v4l2_layer()->devices();
    if (test_camera_wanted())
      for (auto& d : test_camera_layer()->devices()) v.push_back(d);
    return v;
  }
  Result<std::unique_ptr<Device>> open(const DeviceInfo& d) override {
    if (d.node == kTestNode && test_camera_wanted()) return test_camera_layer()->open(d);
    return v4l2_layer()->open(d);
  }
};

}  // namespace

std::shared_ptr<DeviceLayer> system_layer() {
  static auto layer = std::make_shared<SystemLayer>();
  return layer;
}

}  // namespace camdev
