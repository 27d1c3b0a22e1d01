/*
 * Approaches a Gaussian with three rounds of a horizontal and then a vertical box average, each
 * kept as a sliding sum so the cost per pixel does not grow with the radius.
 */
#include "ui/controls/blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavrin {

void blurImage(QImage& image, double sigma) {
    // Sigma 10 gives radius 9, a window of 19 pixels.
    const int radius = std::max(1, int(std::lround(sigma * 0.94)));
    const int w = image.width();
    const int h = image.height();
    std::vector<quint32> line(size_t(std::max(w, h)));
    auto pass = [&](bool horizontal) {
        const int count = horizontal ? h : w;
        const int length = horizontal ? w : h;
        for (int n = 0; n < count; ++n) {
            auto at = [&](int i) -> QRgb& {
                return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(n))[i]
                                  : reinterpret_cast<QRgb*>(image.scanLine(i))[n];
            };
            // The line is copied first because at() overwrites pixels that the window still has to
            // subtract.
            for (int i = 0; i < length; ++i)
                line[size_t(i)] = at(i);
            int sum[4] = {0, 0, 0, 0};
            auto add = [&](int i, int sign) {
                // Pixels past the ends count as transparent while the divisor stays span, so
                // content touching the border fades.
                if (i < 0 || i >= length)
                    return;
                const QRgb c = line[size_t(i)];
                sum[0] += sign * qAlpha(c);
                sum[1] += sign * qRed(c);
                sum[2] += sign * qGreen(c);
                sum[3] += sign * qBlue(c);
            };
            // Leaves the window one pixel short: with radius 1 it sums -1 and 0, and the loop adds
            // 1 before writing pixel 0.
            for (int i = -radius; i < radius; ++i)
                add(i, 1);
            const int span = 2 * radius + 1;
            for (int i = 0; i < length; ++i) {
                add(i + radius, 1);
                at(i) = qRgba(sum[1] / span, sum[2] / span, sum[3] / span, sum[0] / span);
                add(i - radius, -1);
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
}

double sigmaForBlurRadius(double radius) {
    return radius > 0 ? radius * 0.57735 + 0.5 : 0;
}

} // namespace tavrin
