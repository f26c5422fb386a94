/*
 * Turns a link text into an SVG image of a QR code at error-correction level M. The qrcodegen
 * library encodes the text, and each dark module becomes one square subpath of a single filled
 * path. The squares sit inside a four-module quiet zone and are scaled by a whole number of pixels
 * per module. Text too long for even the largest version yields no image instead of an exception.
 */
#include <algorithm>
#include <cstdint>
#include <qrcodegen/qrcodegen.hpp>
#include <string>
#include <vector>

#include "uploader/upload_job.h"

namespace zema {

namespace {

// White border, in modules, left on every side of the code.
constexpr int kQuietZoneModules = 4;
// The image is drawn at least this wide, in whole pixels per module.
constexpr int kMinImagePixels = 240;

qrcodegen::QrCode encode_level_m(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    // The level stays M even where a higher one would fit in the same version.
    constexpr bool kBoostLevel = false;
    std::vector<QrSegment> segments;
    // makeSegments takes a C string and picks numeric, alphanumeric or byte segments itself. A NUL
    // would cut that C string short, so text containing one goes in as a single byte segment
    // holding every byte.
    if (text.find('\0') == std::string_view::npos) {
        segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
        segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    // A mask of -1 lets the library choose the mask pattern.
    return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION,
                                  /*mask=*/-1, kBoostLevel);
}

}  // namespace

std::optional<std::string> render_link_qr(std::string_view text) {
    std::optional<qrcodegen::QrCode> code;
    try {
        code.emplace(encode_level_m(text));
    } catch (const qrcodegen::data_too_long&) {
        return std::nullopt;
    }

    const int modules = code->getSize();
    const int total = modules + 2 * kQuietZoneModules;
    // Ceiling of 240 over the total width in modules: a 29-module code has total 37, so
    // (240+36)/37 = 7 pixels per module, and the image is 259 wide.
    const int scale = std::max(1, (kMinImagePixels + total - 1) / total);
    const std::string width = std::to_string(scale * total);
    const std::string step = std::to_string(scale);

    std::string svg;
    svg.reserve(static_cast<size_t>(modules) * static_cast<size_t>(modules) * 12 + 512);
    svg += "<?xml version=\"1.0\" standalone=\"yes\"?>";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + width + "\" height=\"" +
           width + "\" viewBox=\"0 0 " + width + " " + width + "\" shape-rendering=\"crispEdges\">";
    svg += "<rect x=\"0\" y=\"0\" width=\"" + width + "\" height=\"" + width + "\" fill=\"#ffffff\"/>";
    svg += "<path fill=\"#0f172a\" d=\"";
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            // getModule takes the column (x) first, then the row (y).
            if (!code->getModule(column, row)) continue;
            std::string x = std::to_string((column + kQuietZoneModules) * scale);
            std::string y = std::to_string((row + kQuietZoneModules) * scale);
            // Each dark module draws a closed square: move to its top-left corner, go right and
            // down one step, then return to x and y. With scale 7, module (0,0) gives "M28
            // 28h7v7H28V28".
            svg += "M" + x + " " + y + "h" + step + "v" + step + "H" + x + "V" + y;
        }
    }
    svg += "\"/></svg>";
    return svg;
}

}  // namespace zema
