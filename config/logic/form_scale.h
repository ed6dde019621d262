// The form's geometry on screens of any pixel density: the Designer form's
// places and sizes are pixels at 96 dpi, and a face that lays out controls
// itself scales them to the window's dpi with these.
#pragma once

namespace vyr::window {

/// The pixel density the form's geometry is given in.
inline constexpr int kFormDpi = 96;

/// `length` pixels of the form at `dpi`, rounded to the nearest pixel
/// (halves away from zero). A dpi of 0 or less is taken as the form's.
int ScaleToDpi(int length, int dpi);

/// A place on the form: left, top, width, height.
struct FormPlace {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FormPlace&) const = default;
};

/// `place` at `dpi`: each of its four edges scaled on its own, so that
/// controls that meet or line up on the form meet and line up at every dpi
/// (scaling the width would open or close a pixel between them by rounding).
FormPlace ScalePlace(const FormPlace& place, int dpi);

/// The character height of a font of `points` at `dpi`, in pixels and
/// negative as the system's font calls take it: 8 points are -11 at 96 dpi,
/// -16 at 144, -21 at 192.
int FontHeightAt(int points, int dpi);

}  // namespace vyr::window
