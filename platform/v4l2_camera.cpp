// V4L2 capture: QUERYCAP for the name, ENUM_FMT x ENUM_FRAMESIZES x
// ENUM_FRAMEINTERVALS for the native types, S_FMT + S_PARM to choose one, and
// mmap streaming with poll for the pictures.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/v4l2_camera.hpp"

namespace camdev {
namespace fs = std::filesystem;

// The code is the plain errno in hex: EBUSY, 16 on Linux, ends in " (0x00000010)".
std::string errno_text(int err) {
  char code[24];
  std::snprintf(code, sizeof code, " (0x%08X)", unsigned(err));
  return std::string(std::strerror(err)) + code;
}

std::vector<std::string> sysfs_video_names(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    dirs.push_back(it->path());
  // Directory order is unspecified, so sorting keeps the result the same from call to call.
  std::sort(dirs.begin(), dirs.end());
  std::vector<std::string> names;
  for (auto& d : dirs) {
    std::ifstream f(d / "name", std::ios::binary);
    // An entry without a readable name file is skipped, so positions in the result need not match
    // positions in the directory.
    if (!f) continue;
    std::ostringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    if (s.size() > 4096) s.resize(4096);
    names.push_back(std::move(s));
  }
  return names;
}

namespace {

// A signal can interrupt an ioctl before it has done its work; repeating on EINTR keeps callers
// from taking that for a device failure.
int xioctl(int fd, unsigned long req, void* arg) {
  int r;
  do r = ioctl(fd, req, arg);
  while (r == -1 && errno == EINTR);
  return r;
}

Error sys_error(const char* step, int err) { return Error(std::string(step) + ": " + errno_text(err)); }

// Owns the descriptor, the mapped buffers and the streaming state of one opened camera. The format
// is chosen while stopped; start() then maps and queues the buffers, and each read() lends out at
// most one of them until the next read() or stop().
class V4l2Device final : public Device {
 public:
  explicit V4l2Device(int fd) : fd_(fd) {}
  ~V4l2Device() override {
    stop();
    ::close(fd_);
  }

  std::vector<NativeFormat> formats() override {
    std::vector<NativeFormat> out;
    // The driver ends an enumeration by failing the ioctl; the fixed limits here and in the inner
    // loops stop a driver that never does.
    for (uint32_t i = 0; out.size() < 1024; ++i) {
      v4l2_fmtdesc fd{};
      fd.index = i;
      fd.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd_, VIDIOC_ENUM_FMT, &fd) != 0) break;
      for (uint32_t j = 0; j < 256; ++j) {
        v4l2_frmsizeenum fs{};
        fs.index = j;
        fs.pixel_format = fd.pixelformat;
        if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &fs) != 0) break;
        uint32_t w, h;
        if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          w = fs.discrete.width;
          h = fs.discrete.height;
        } else {
          w = fs.stepwise.max_width;  // a range: its largest size stands for it
          h = fs.stepwise.max_height;
        }
        add_intervals(fd.pixelformat, w, h, out);
        // A stepwise or continuous range is described completely by index 0, so there is no
        // further entry to ask for.
        if (fs.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      }
    }
    return out;
  }

  Result<Format> set_format(uint32_t pixfmt, uint32_t w, uint32_t h, uint32_t fps) override {
    // Refused here because the mapped buffers were sized for the current format.
    if (streaming_) return base::fail(sys_error("VIDIOC_S_FMT", EBUSY));
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = pixfmt;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd_, VIDIOC_S_FMT, &f) != 0) return base::fail(sys_error("VIDIOC_S_FMT", errno));
    // S_FMT may succeed with a different pixel format than the one asked for. That counts as a
    // failure, while a changed width or height is accepted and shows up in the returned format.
    if (f.fmt.pix.pixelformat != pixfmt) return base::fail(sys_error("VIDIOC_S_FMT", EINVAL));
    if (fps > 0) {
      v4l2_streamparm p{};
      p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      p.parm.capture.timeperframe.numerator = 1;
      p.parm.capture.timeperframe.denominator = fps;
      (void)xioctl(fd_, VIDIOC_S_PARM, &p);  // a device without rate control keeps its own
    }
    // Read back from the driver, so the caller gets the size, stride and rate really in force
    // rather than those requested.
    return get_format();
  }

  Result<Format> get_format() override {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_FMT, &f) != 0) return base::fail(sys_error("VIDIOC_G_FMT", errno));
    Format out;
    out.fourcc = f.fmt.pix.pixelformat;
    out.width = f.fmt.pix.width;
    out.height = f.fmt.pix.height;
    out.bytesperline = f.fmt.pix.bytesperline;
    out.sizeimage = f.fmt.pix.sizeimage;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // V4L2 gives the time per frame, so the fraction is turned over: 1/30 s becomes 30/1 frames
    // per second. If the query fails or the numerator is zero, the rate fields keep their
    // defaults.
    if (xioctl(fd_, VIDIOC_G_PARM, &p) == 0 && p.parm.capture.timeperframe.numerator != 0) {
      out.fps_num = p.parm.capture.timeperframe.denominator;
      out.fps_den = p.parm.capture.timeperframe.numerator;
    }
    return out;
  }

  Status start() override {
    if (streaming_) return base::ok();
    v4l2_requestbuffers rb{};
    rb.count = 4;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &rb) != 0) return base::fail(sys_error("VIDIOC_REQBUFS", errno));
    // The driver may grant more or fewer buffers than the four requested, so the loop below runs
    // on the count it wrote back.
    if (rb.count < 1) return base::fail(sys_error("VIDIOC_REQBUFS", ENOMEM));
    for (uint32_t i = 0; i < rb.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &b) != 0) return unmap_fail("VIDIOC_QUERYBUF");
      void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (p == MAP_FAILED) return unmap_fail("mmap");
      // Recorded before queueing, so that a failing QBUF still leads to this buffer being
      // unmapped.
      maps_.push_back({static_cast<uint8_t*>(p), b.length});
      if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) return unmap_fail("VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Streaming begins only once the buffers are queued, so the driver has somewhere to put the
    // first pictures.
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return unmap_fail("VIDIOC_STREAMON");
    streaming_ = true;
    return base::ok();
  }

  Result<ReadResult> read(std::chrono::milliseconds timeout) override {
    if (!streaming_) return base::fail(sys_error("VIDIOC_DQBUF", EINVAL));
    // The picture handed out last time goes back to the driver here, so its data must no longer be
    // used once read() is called again.
    requeue();
    pollfd p{fd_, POLLIN, 0};
    int n;
    do n = poll(&p, 1, int(timeout.count()));
    while (n == -1 && errno == EINTR);
    if (n < 0) return base::fail(sys_error("poll", errno));
    // A timeout is not an error: the caller gets a default ReadResult.
    if (n == 0) return ReadResult{};
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // An error flag together with POLLIN still leaves a picture to fetch, so only an error
      // without data ends the read.
      if (!(p.revents & POLLIN)) return base::fail(sys_error("poll", ENODEV));
    }
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
      // The descriptor is non-blocking, so DQBUF can find nothing ready even after poll reported
      // input; this is treated like a timeout.
      if (errno == EAGAIN) return ReadResult{};
      // V4L2 uses EPIPE to say that the last buffer has already been taken.
      if (errno == EPIPE) return ReadResult{ReadResult::EndOfStream, {}, 0};
      return base::fail(sys_error("VIDIOC_DQBUF", errno));
    }
    pending_ = int(b.index);
    if (b.index >= maps_.size()) return base::fail(sys_error("VIDIOC_DQBUF", EINVAL));
    ReadResult r;
    r.kind = ReadResult::Frame;
    // The data points straight into the mapping without a copy. It spans the whole buffer;
    // bytesused tells how much of it is filled.
    r.data = {maps_[b.index].p, maps_[b.index].len};
    r.bytesused = std::min<uint32_t>(b.bytesused, uint32_t(maps_[b.index].len));
    // An empty buffer flagged as last only marks the end; one that still holds data is delivered
    // as a frame.
    if ((b.flags & V4L2_BUF_FLAG_LAST) && b.bytesused == 0) r.kind = ReadResult::EndOfStream;
    return r;
  }

  void stop() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      (void)xioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
      // STREAMOFF takes every buffer away from the queues, so the lent one needs no requeueing.
      pending_ = -1;
    }
    // Runs even when not streaming, and after streaming_ is cleared, since unmap() frees the
    // driver's buffers only in that state.
    unmap();
  }

 private:
  struct Map {
    uint8_t* p;
    size_t len;
  };

  void add_intervals(uint32_t pixfmt, uint32_t w, uint32_t h, std::vector<NativeFormat>& out) {
    bool any = false;
    for (uint32_t k = 0; k < 64; ++k) {
      v4l2_frmivalenum fi{};
      fi.index = k;
      fi.pixel_format = pixfmt;
      fi.width = w;
      fi.height = h;
      if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &fi) != 0) break;
      // For a range the shortest interval is taken, which is the highest frame rate.
      const v4l2_fract& t = fi.type == V4L2_FRMIVAL_TYPE_DISCRETE ? fi.discrete : fi.stepwise.min;
      out.push_back({pixfmt, w, h, t.denominator, t.numerator});
      any = true;
      if (fi.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
    }
    // A size without listed intervals is still offered, with 0/0 meaning that the rate is unknown.
    if (!any) out.push_back({pixfmt, w, h, 0, 0});
  }

  void requeue() {
    if (pending_ < 0) return;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = uint32_t(pending_);
    (void)xioctl(fd_, VIDIOC_QBUF, &b);
    pending_ = -1;
  }

  Status unmap_fail(const char* step) {
    // Saved first, because the cleanup makes system calls that can overwrite errno.
    int err = errno;
    unmap();
    return base::fail(sys_error(step, err));
  }

  void unmap() {
    // The mappings go before the zero-count REQBUFS, as a driver may refuse to free buffers that
    // are still mapped.
    for (auto& m : maps_) munmap(m.p, m.len);
    maps_.clear();
    if (!streaming_) {
      v4l2_requestbuffers rb{};
      rb.count = 0;
      rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      rb.memory = V4L2_MEMORY_MMAP;
      (void)xioctl(fd_, VIDIOC_REQBUFS, &rb);
    }
  }

  int fd_;
  bool streaming_ = false;
  // Index of the buffer lent out by the last read(), or -1 when none is.
  int pending_ = -1;
  std::vector<Map> maps_;
};

// Finds a link under /dev/v4l/by-id that resolves to the same node; such names stay with the
// camera when its video number changes. With several links the first in path order wins, and with
// none the node's own path is returned.
std::string by_id_link(const fs::path& node) {
  std::error_code ec;
  auto target = fs::canonical(node, ec);
  if (ec) return node.string();
  std::vector<fs::path> links;
  for (auto it = fs::directory_iterator("/dev/v4l/by-id", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (fs::canonical(it->path(), e2) == target && !e2) links.push_back(it->path());
  }
  if (links.empty()) return node.string();
  std::sort(links.begin(), links.end());
  return links.front().string();
}

class V4l2Layer final : public DeviceLayer {
 public:
  std::vector<DeviceInfo> devices() override {
    std::vector<fs::path> nodes;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/dev", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto n = it->path().filename().string();
      if (n.rfind("video", 0) == 0 && n.size() > 5 &&
          std::all_of(n.begin() + 5, n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        nodes.push_back(it->path());
    }
    std::sort(nodes.begin(), nodes.end(), [](const fs::path& a, const fs::path& b) {
      auto na = a.filename().string(), nb = b.filename().string();
      // Shorter names go first, which gives numeric order: video2 comes before video10, where
      // plain text order would reverse them.
      return na.size() != nb.size() ? na.size() < nb.size() : na < nb;
    });
    std::vector<DeviceInfo> out;
    for (auto& n : nodes) {
      int fd = ::open(n.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      v4l2_capability cap{};
      bool ok = xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
      ::close(fd);
      if (!ok) continue;
      // capabilities covers the whole physical device, device_caps just this node. Preferring the
      // latter drops a camera's extra nodes, such as metadata ones, that cannot capture video.
      uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
      const char* card = reinterpret_cast<const char*>(cap.card);
      // The card name is a fixed-size array, so the length search is bounded by its size.
      out.push_back({n.string(), std::string(card, strnlen(card, sizeof cap.card)), by_id_link(n)});
    }
    return out;
  }

  Result<std::unique_ptr<Device>> open(const DeviceInfo& d) override {
    int fd = ::open(d.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::fail(errno_text(errno));
    // From here the device object owns the descriptor and closes it in its destructor.
    return std::unique_ptr<Device>(std::make_unique<V4l2Device>(fd));
  }
};

}  // namespace

std::shared_ptr<DeviceLayer> v4l2_layer() {
  static auto layer = std::make_shared<V4l2Layer>();
  return layer;
}

}  // namespace camdev
