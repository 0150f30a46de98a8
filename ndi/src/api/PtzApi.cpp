// The PTZ C operations: each sends its source one PtzCommand element.
#include "CBoundary.h"
#include "NDIlib.h"
#include "PtzCommand.h"
#include "RecvInstance.h"

using kestrel::ndi::guardOn;
using kestrel::ndi::PtzCommand;
using kestrel::ndi::RecvInstance;

namespace {

bool sendPtz(NDIlib_recv_instance_t instance, const char* command,
             std::initializer_list<PtzCommand::Value> values = {}) {
  return guardOn<RecvInstance>(
      instance, false, [&](RecvInstance& r) { return r.sendPtz(PtzCommand::element(command, values)); });
}

constexpr float presetLast = 99;

}  // namespace

extern "C" {

bool NDIlib_recv_ptz_is_supported(NDIlib_recv_instance_t p_instance) {
  return guardOn<RecvInstance>(p_instance, false, [](RecvInstance& r) { return r.ptzSupported(); });
}

bool NDIlib_recv_ptz_zoom(NDIlib_recv_instance_t p_instance, const float zoom_value) {
  return sendPtz(p_instance, "zoom", {{"value", zoom_value, 0, 1}});
}

bool NDIlib_recv_ptz_zoom_speed(NDIlib_recv_instance_t p_instance, const float zoom_speed) {
  return sendPtz(p_instance, "zoom_speed", {{"speed", zoom_speed, -1, 1}});
}

bool NDIlib_recv_ptz_pan_tilt(NDIlib_recv_instance_t p_instance, const float pan_value,
                              const float tilt_value) {
  return sendPtz(p_instance, "pan_tilt", {{"pan", pan_value, -1, 1}, {"tilt", tilt_value, -1, 1}});
}

bool NDIlib_recv_ptz_pan_tilt_speed(NDIlib_recv_instance_t p_instance, const float pan_speed,
                                    const float tilt_speed) {
  return sendPtz(p_instance, "pan_tilt_speed",
                 {{"pan_speed", pan_speed, -1, 1}, {"tilt_speed", tilt_speed, -1, 1}});
}

bool NDIlib_recv_ptz_store_preset(NDIlib_recv_instance_t p_instance, const int preset_no) {
  return sendPtz(p_instance, "store_preset", {{"preset", float(preset_no), 0, presetLast}});
}

bool NDIlib_recv_ptz_recall_preset(NDIlib_recv_instance_t p_instance, const int preset_no,
                                   const float speed) {
  return sendPtz(p_instance, "recall_preset",
                 {{"preset", float(preset_no), 0, presetLast}, {"speed", speed, 0, 1}});
}

bool NDIlib_recv_ptz_auto_focus(NDIlib_recv_instance_t p_instance) {
  return sendPtz(p_instance, "auto_focus");
}

bool NDIlib_recv_ptz_focus(NDIlib_recv_instance_t p_instance, const float focus_value) {
  return sendPtz(p_instance, "focus", {{"value", focus_value, 0, 1}});
}

bool NDIlib_recv_ptz_focus_speed(NDIlib_recv_instance_t p_instance, const float focus_speed) {
  return sendPtz(p_instance, "focus_speed", {{"speed", focus_speed, -1, 1}});
}

bool NDIlib_recv_ptz_white_balance_auto(NDIlib_recv_instance_t p_instance) {
  return sendPtz(p_instance, "white_balance_auto");
}

bool NDIlib_recv_ptz_white_balance_indoor(NDIlib_recv_instance_t p_instance) {
  return sendPtz(p_instance, "white_balance_indoor");
}

bool NDIlib_recv_ptz_white_balance_outdoor(NDIlib_recv_instance_t p_instance) {
  return sendPtz(p_instance, "white_balance_outdoor");
}

bool NDIlib_recv_ptz_white_balance_oneshot(NDIlib_recv_instance_t p_instance) {
  return sendPtz(p_instance, "white_balance_oneshot");
}

bool NDIlib_recv_ptz_white_balance_manual(NDIlib_recv_instance_t p_instance, const float red,
                                          const float blue) {
  return sendPtz(p_instance, "white_balance_manual", {{"red", red, 0, 1}, {"blue", blue, 0, 1}});
}

bool NDIlib_recv_ptz_exposure_auto(NDIlib_recv_instance_t p_instance) {
  return sendPtz(p_instance, "exposure_auto");
}

bool NDIlib_recv_ptz_exposure_manual(NDIlib_recv_instance_t p_instance, const float exposure_level) {
  return sendPtz(p_instance, "exposure_manual", {{"value", exposure_level, 0, 1}});
}

bool NDIlib_recv_ptz_exposure_manual_v2(NDIlib_recv_instance_t p_instance, const float iris, const float gain,
                                        const float shutter_speed) {
  return sendPtz(p_instance, "exposure_manual",
                 {{"iris", iris, 0, 1}, {"gain", gain, 0, 1}, {"shutter_speed", shutter_speed, 1e-6f, 3600}});
}

}  // extern "C"
