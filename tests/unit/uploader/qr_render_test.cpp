/*
 * Renders link QR codes as SVG and parses the SVG back into a module grid to check it.
 * parse_symbol verifies the fixed document head and tail and reads every dark module from the path
 * data. It also recovers the module size and the symbol's side length in modules. level_of,
 * has_finder_at and the expected sizes then check the error-correction level, the finder patterns
 * and the scaling rule, and further tests cover the size limit and embedded NUL bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uploader/upload_job.h"

namespace zema {
namespace {

// The symbol as read back from the SVG: its pixel geometry and the dark modules.
struct ParsedSymbol {
    // Side of the square image in pixels.
    int width = 0;
    // Pixels per module, taken from the first subpath.
    int scale = 0;
    // Side of the symbol in modules, without the 4-module quiet zone on each side.
    int modules = 0;
    std::vector<std::vector<bool>> dark;  // [row][column]
};

// Reads a decimal number at position, advancing it; -1 when there is none.
int read_number(const std::string& text, size_t& position) {
    // std::stoi on the digit run; position is left unchanged when no digit is found.
    size_t start = position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') ++position;
    return position == start ? -1 : std::stoi(text.substr(start, position - start));
}

// On a mismatch, position stays put and the caller's chain stops.
bool read_literal(const std::string& text, size_t& position, std::string_view literal) {
    if (text.compare(position, literal.size(), literal) != 0) return false;
    position += literal.size();
    return true;
}

::testing::AssertionResult parse_symbol(const std::string& svg, ParsedSymbol& out) {
    // Every document must end by closing the single path and the svg element.
    const std::string tail = "\"/></svg>";
    size_t width_at = svg.find("width=\"");
    size_t head_end = svg.find(" d=\"");
    if (width_at == std::string::npos || head_end == std::string::npos || svg.size() < tail.size() ||
        svg.compare(svg.size() - tail.size(), tail.size(), tail) != 0) {
        return ::testing::AssertionFailure() << "layout: " << svg.substr(0, 300);
    }
    size_t number_at = width_at + 7;
    out.width = read_number(svg, number_at);
    const std::string w = std::to_string(out.width);
    // Rebuilt from the width just read, so any difference in attributes, colours or order fails
    // the head check.
    const std::string expected_head =
        "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
        "width=\"" +
        w + "\" height=\"" + w + "\" viewBox=\"0 0 " + w + " " + w +
        "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + w +
        "\" fill=\"#ffffff\"/><path fill=\"#0f172a\" d=\"";
    if (svg.compare(0, head_end + 4, expected_head) != 0) {
        return ::testing::AssertionFailure() << "head: " << svg.substr(0, head_end + 4);
    }
    const std::string path = svg.substr(head_end + 4, svg.size() - tail.size() - head_end - 4);
    std::vector<std::pair<int, int>> corners;
    size_t consumed = 0;
    while (consumed < path.size()) {
        int x = -1, y = -1, h = -1, v = -1, back_x = -1, back_y = -1;
        // Each dark module must be its own closed square "M x y h s v s H x V y"; any other
        // command sequence fails.
        bool ok = read_literal(path, consumed, "M") && (x = read_number(path, consumed)) >= 0 &&
                  read_literal(path, consumed, " ") && (y = read_number(path, consumed)) >= 0 &&
                  read_literal(path, consumed, "h") && (h = read_number(path, consumed)) >= 0 &&
                  read_literal(path, consumed, "v") && (v = read_number(path, consumed)) >= 0 &&
                  read_literal(path, consumed, "H") && (back_x = read_number(path, consumed)) >= 0 &&
                  read_literal(path, consumed, "V") && (back_y = read_number(path, consumed)) >= 0;
        if (!ok) return ::testing::AssertionFailure() << "bad subpath near " << consumed;
        if (out.scale == 0) out.scale = h;
        if (h != out.scale || v != out.scale) return ::testing::AssertionFailure() << "module not one cell";
        if (back_x != x || back_y != y) return ::testing::AssertionFailure() << "subpath not closed";
        if (x % out.scale != 0 || y % out.scale != 0) return ::testing::AssertionFailure() << "off the grid";
        corners.emplace_back(x, y);
    }
    if (out.scale == 0) return ::testing::AssertionFailure() << "no dark module";
    if (out.width % out.scale != 0) return ::testing::AssertionFailure() << "width not whole modules";
    // Removes the quiet zone: 261 pixels at scale 9 is 29 modules, and 29 - 8 gives 21.
    out.modules = out.width / out.scale - 8;
    out.dark.assign(out.modules, std::vector<bool>(out.modules, false));
    std::pair<int, int> previous{-1, -1};
    for (const auto& [x, y] : corners) {
        // Pixel corners become grid indices after subtracting the 4-module margin; (36, 36) at
        // scale 9 is row 0, column 0.
        int column = x / out.scale - 4, row = y / out.scale - 4;
        if (column < 0 || row < 0 || column >= out.modules || row >= out.modules) {
            return ::testing::AssertionFailure() << "module inside the quiet zone";
        }
        // Row by row from the top, left to right within a row, each module once.
        if (std::make_pair(row, column) <= previous) return ::testing::AssertionFailure() << "out of order";
        previous = {row, column};
        out.dark[row][column] = true;
    }
    return ::testing::AssertionSuccess();
}

// The error-correction level written in the symbol's first copy of its format information.
char level_of(const ParsedSymbol& symbol) {
    auto bit = [&symbol](int column, int row) { return symbol.dark[row][column] ? 1 : 0; };
    int bits = 0;
    // Reads the 15 format bits along column 8 and row 8 beside the top-left finder, passing over
    // row 6 and column 6.
    for (int i = 0; i <= 5; ++i) bits |= bit(8, i) << i;
    bits |= bit(8, 7) << 6;
    bits |= bit(8, 8) << 7;
    bits |= bit(7, 8) << 8;
    for (int i = 9; i < 15; ++i) bits |= bit(14 - i, 8) << i;
    // After the XOR, the top two bits of the 15 hold the level code that the cases map to letters.
    switch ((bits ^ 0x5412) >> 13) {
        case 1:
            return 'L';
        case 0:
            return 'M';
        case 3:
            return 'Q';
        default:
            return 'H';
    }
}

bool has_finder_at(const ParsedSymbol& symbol, int top, int left) {
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 7; ++c) {
            // Dark means the outer 7x7 ring or the 3x3 core; the ring of light modules between
            // them must be light.
            bool ring = r == 0 || r == 6 || c == 0 || c == 6;
            bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
            if (symbol.dark[top + r][left + c] != (ring || core)) return false;
        }
    }
    return true;
}

TEST(RenderLinkQr, AVersionOneSymbolHasTheExactDocumentHead) {
    std::optional<std::string> svg = render_link_qr("https://x.kr/a");  // 14 bytes: version 1 at level M
    ASSERT_TRUE(svg);
    const std::string head =
        "<?xml version=\"1.0\" standalone=\"yes\"?>"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"261\" height=\"261\" "
        "viewBox=\"0 0 261 261\" shape-rendering=\"crispEdges\">"
        "<rect x=\"0\" y=\"0\" width=\"261\" height=\"261\" fill=\"#ffffff\"/>"
        "<path fill=\"#0f172a\" d=\"M36 36h9v9H36V36M45 36h9v9H45V36";
    // The first module is drawn at 36 = 4 modules x 9 pixels, right after the quiet zone.
    EXPECT_EQ(svg->substr(0, head.size()), head);
    EXPECT_EQ(svg->substr(svg->size() - 9), "\"/></svg>");
    EXPECT_EQ(svg->find_first_of("\n\t"), std::string::npos);
}

// The scale is the smallest s with (modules + 8) x s >= 240. For 21 modules, 9 gives 261 while 8
// would give only 232; for 33 modules, 6 gives 246 while 5 gives 205.
TEST(RenderLinkQr, ModuleSizeIsTheSmallestThatReaches240Pixels) {
    struct Case {
        std::string text;
        int modules;
        int scale;
        int width;
    };
    const std::vector<Case> cases = {
        {"https://x.kr/a", 21, 9, 261},                                     // 14 bytes: version 1
        {"q.kr/abc", 21, 9, 261},                                           // would also fit level Q
        {"https://share.example.com/", 25, 8, 264},                         // 26 bytes: version 2
        {"https://share.example.com/" + std::string(30, 'q'), 33, 6, 246},  // 56 bytes: version 4
        {std::string(2331, 'q'), 177, 2, 370},                              // version 40, full
    };
    for (const auto& c : cases) {
        std::optional<std::string> svg = render_link_qr(c.text);
        ASSERT_TRUE(svg) << c.text.size();
        ParsedSymbol symbol;
        ASSERT_TRUE(parse_symbol(*svg, symbol));
        EXPECT_EQ(symbol.modules, c.modules) << c.text.size();
        EXPECT_EQ(symbol.scale, c.scale) << c.text.size();
        EXPECT_EQ(symbol.width, c.width) << c.text.size();
        EXPECT_TRUE(has_finder_at(symbol, 0, 0));
        EXPECT_TRUE(has_finder_at(symbol, 0, symbol.modules - 7));
        EXPECT_TRUE(has_finder_at(symbol, symbol.modules - 7, 0));
        EXPECT_EQ(level_of(symbol), 'M') << "level M even where a stronger one would fit";
    }
}

// One byte more than the largest full case makes render_link_qr return nothing instead of a
// truncated symbol.
TEST(RenderLinkQr, TextBeyondVersionFortyGivesNothing) {
    EXPECT_FALSE(render_link_qr(std::string(2332, 'q')));
    EXPECT_FALSE(render_link_qr(std::string(10000, '1') + "x"));
}

TEST(RenderLinkQr, EncodesEveryByteOfTheText) {
    // A NUL inside the text must not cut it short: the symbol grows with the bytes after it.
    std::optional<std::string> cut = render_link_qr(std::string("a\0", 2) + std::string(40, 'b'));
    ASSERT_TRUE(cut);
    ParsedSymbol symbol;
    ASSERT_TRUE(parse_symbol(*cut, symbol));
    EXPECT_GT(symbol.modules, 21);
}

}  // namespace
}  // namespace zema
