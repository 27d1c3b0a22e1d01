#pragma once

// The blur of the painted controls: three box blurs in each direction approach a Gaussian.

#include <QImage>

namespace tavrin {

// How far beyond a shape its Gaussian blur still covers, in sigmas.
inline constexpr double kBlurReachInSigmas = 3;

// Blurs image (premultiplied ARGB32) in place with a Gaussian of sigma pixels.
void blurImage(QImage& image, double sigma);
// The sigma of a shadow's blur radius, as the design's box shadows give it.
double sigmaForBlurRadius(double radius);

} // namespace tavrin
