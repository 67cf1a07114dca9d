// OpenCV work cut into row bands, one band per thread, on OpenCV's threads:
// the same split over the same thread count as the engine's workers.
#pragma once

#include <opencv2/core.hpp>

namespace quorvelin::bench {

// fn(first row, end row) for each of `bands` bands of `rows` rows.
template <typename Fn>
void overRowBands(int rows, int bands, Fn&& fn) {
    cv::parallel_for_(
        cv::Range(0, bands),
        [&](const cv::Range& r) {
            for (int b = r.start; b < r.end; ++b) fn(rows * b / bands, rows * (b + 1) / bands);
        },
        bands);
}

}  // namespace quorvelin::bench
