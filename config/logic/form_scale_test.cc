#include "config/logic/form_scale.h"

#include <gtest/gtest.h>

namespace vyr::window {
namespace {

TEST(FormScale, LengthsAtTheUsualDensities) {
  const struct {
    int length, dpi, scaled;
  } cases[] = {
      {615, 96, 615}, {615, 120, 769}, {615, 144, 923}, {615, 192, 1230},
      {1, 144, 2},    {3, 144, 5},     {5, 120, 6},     {7, 120, 9},
      {-3, 144, -5},  {0, 192, 0},     {356, 0, 356},   {356, -1, 356},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScaleToDpi(c.length, c.dpi), c.scaled) << c.length << " at " << c.dpi;
}

TEST(FormScale, PlacesKeepTheirEdgesTogether) {
  // Two controls side by side and one under them, as on the form: at
  // every density the first's right edge is the second's left edge and
  // the third's top edge the first's bottom edge.
  const FormPlace left{141, 1, 473, 353}, right{614, 1, 1, 353}, under{141, 354, 473, 2};
  for (int dpi : {96, 108, 120, 144, 168, 192, 240}) {
    const FormPlace l = ScalePlace(left, dpi), r = ScalePlace(right, dpi),
                    u = ScalePlace(under, dpi);
    EXPECT_EQ(l.x + l.width, r.x) << dpi;
    EXPECT_EQ(l.y + l.height, u.y) << dpi;
    EXPECT_EQ(u.width, l.width) << dpi;
    EXPECT_GE(r.width, 1) << dpi;
  }
  EXPECT_EQ(ScalePlace(left, 96), left);
  EXPECT_EQ(ScalePlace({6, 322, 125, 25}, 144), (FormPlace{9, 483, 188, 38}));
}

TEST(FormScale, FontHeightsFromPoints) {
  const struct {
    int points, dpi, height;
  } cases[] = {{8, 96, -11},  {8, 120, -13}, {8, 144, -16},
               {8, 192, -21}, {9, 96, -12},  {8, 0, -11}};
  for (const auto& c : cases)
    EXPECT_EQ(FontHeightAt(c.points, c.dpi), c.height) << c.points << " pt at " << c.dpi;
}

}  // namespace
}  // namespace vyr::window
