#include "config/logic/form_scale.h"

#include <cstdint>

namespace vyr::window {

namespace {

// numerator / denominator rounded to the nearest integer, halves away from
// zero; the product taken in 64 bits.
int RoundedRatio(int64_t numerator, int64_t denominator) {
  const int64_t half = denominator / 2;
  return static_cast<int>(numerator >= 0 ? (numerator + half) / denominator
                                         : -((-numerator + half) / denominator));
}

int Dpi(int dpi) { return dpi > 0 ? dpi : kFormDpi; }

}  // namespace

int ScaleToDpi(int length, int dpi) {
  return RoundedRatio(static_cast<int64_t>(length) * Dpi(dpi), kFormDpi);
}

FormPlace ScalePlace(const FormPlace& place, int dpi) {
  const int left = ScaleToDpi(place.x, dpi), top = ScaleToDpi(place.y, dpi);
  const int right = ScaleToDpi(place.x + place.width, dpi);
  const int bottom = ScaleToDpi(place.y + place.height, dpi);
  return {left, top, right - left, bottom - top};
}

int FontHeightAt(int points, int dpi) {
  // A point is 1/72 inch.
  return -RoundedRatio(static_cast<int64_t>(points) * Dpi(dpi), 72);
}

}  // namespace vyr::window
