#include "InterEncoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <stdexcept>

namespace kestrel::codec {

InterEncoder::InterEncoder(const InterSettings& settings) : chosen(settings) {
  if (chosen.width < 16 || chosen.height < 16 || chosen.width > 4096 || chosen.height > 4096 ||
      chosen.width % 2 || chosen.height % 2 || chosen.framesPerSecond < 1 || chosen.framesPerSecond > 240)
    throw std::invalid_argument("inter encoder: unsupported picture size or rate");
  chosen.bitrateKbps = std::clamp(chosen.bitrateKbps, 100, 500000);
  chosen.threads = std::clamp(chosen.threads, 1, 8);
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder)
    throw std::runtime_error("inter encoder: OpenH264 cannot start");
  SEncParamExt param;
  encoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.fMaxFrameRate = float(chosen.framesPerSecond);
  param.iPicWidth = chosen.width;
  param.iPicHeight = chosen.height;
  param.iTargetBitrate = chosen.bitrateKbps * 1000;
  param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  param.iRCMode = RC_BITRATE_MODE;
  param.bEnableFrameSkip = false;  // pictures are dropped before encoding, never by the codec
  param.uiIntraPeriod = 0;         // key frames on request
  param.iComplexityMode = LOW_COMPLEXITY;
  param.iNumRefFrame = 1;
  param.eSpsPpsIdStrategy = CONSTANT_ID;  // every key frame decodable by a receiver that joins at it
  param.iMultipleThreadIdc = chosen.threads;
  param.iSpatialLayerNum = 1;
  param.iTemporalLayerNum = 1;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = chosen.width;
  layer.iVideoHeight = chosen.height;
  layer.fFrameRate = param.fMaxFrameRate;
  layer.iSpatialBitrate = param.iTargetBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.sSliceArgument.uiSliceMode = chosen.threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = unsigned(chosen.threads);
  int quiet = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  if (encoder->InitializeExt(&param) != 0) {
    WelsDestroySVCEncoder(encoder);
    throw std::runtime_error("inter encoder: OpenH264 refuses the settings");
  }
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
}

InterEncoder::~InterEncoder() {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

bool InterEncoder::setBitrate(int kbps) {
  const int want = std::clamp(kbps, 100, 500000);
  if (want == chosen.bitrateKbps) return true;
  SBitrateInfo info{SPATIAL_LAYER_ALL, want * 1000};
  if (encoder->SetOption(ENCODER_OPTION_BITRATE, &info) != 0) return false;
  chosen.bitrateKbps = want;
  return true;
}

bool InterEncoder::encode(const Picture420& picture, bool keyFrame, std::vector<uint8_t>& out, bool& wasKey) {
  out.clear();
  wasKey = false;
  if (picture.width != chosen.width || picture.height != chosen.height) return false;
  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = chosen.width;
  source.iPicHeight = chosen.height;
  for (int p = 0; p < 3; ++p) {
    source.iStride[p] = picture.strides[p];
    source.pData[p] = const_cast<unsigned char*>(picture.planes[p]);  // read only
  }
  source.uiTimeStamp = frameIndex++ * 1000 / chosen.framesPerSecond;
  if (keyFrame || keyOwed) encoder->ForceIntraFrame(true);
  SFrameBSInfo info{};
  if (encoder->EncodeFrame(&source, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeInvalid ||
      info.eFrameType == videoFrameTypeSkip) {
    keyOwed = true;
    return false;
  }
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += size_t(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  wasKey = info.eFrameType == videoFrameTypeIDR;
  keyOwed = out.empty();
  return !out.empty();
}

}  // namespace kestrel::codec
