/*
 * Turns a picture index into a glyph and colour from a fixed table and passes both to
 * common::GlyphIcon to make the icon, so one index always yields the same picture.
 */
#include "server/app/images.h"

#include "common/widgets/glyphicon.h"

namespace server {
namespace {

struct Picture {
    const char *glyph;   // UTF-8
    QRgb colour;
};

// Short local names for the shared colours, the same values the windows that draw their own
// pictures use.
constexpr QRgb kGrey = colours::grey;
constexpr QRgb kGreen = colours::green;
constexpr QRgb kRed = colours::red;
constexpr QRgb kBlue = colours::blue;
constexpr QRgb kTeal = colours::teal;
constexpr QRgb kBrown = colours::brown;

// A command's enabled and disabled looks sit at neighbouring indexes with the same glyph, the
// second in grey: 2 and 3 both draw ▶, green then grey.
Picture pictureOf(int index)
{
    switch (index) {
    case 0: return {"S", kGreen};
    case 1: return {"S", kGrey};
    case 2: return {"▶", kGreen};
    case 3: return {"▶", kGrey};
    case 4: return {"■", kRed};
    case 5: return {"■", kGrey};
    case 6: return {"≡", kBlue};
    case 8: return {"H", kBlue};
    case 9: return {"H", kGrey};
    case 10: return {"C", kBlue};
    case 11: return {"C", kGrey};
    case 12: return {"D", kBlue};
    case 13: return {"D", kGrey};
    case 14: return {"A", kBrown};
    case 16: return {"⚙", kTeal};
    case 17: return {"T", kTeal};
    case 18: return {"T", kGrey};
    case 19: return {"P", kTeal};
    case 20: return {"P", kGrey};
    case 21: return {"p", kTeal};
    case 22: return {"p", kGrey};
    case 23: return {"◷", kTeal};
    case 24: return {"◷", kGrey};
    case 25: return {"◶", kTeal};
    case 26: return {"◶", kGrey};
    case 34: return {"✎", kBrown};
    case 35: return {"✎", kGrey};
    case 36: return {"?", kBlue};
    case 37: return {"×", kRed};
    case 38: return {"×", kGrey};
    case 39: return {"□", kBlue};
    case 40: return {"□", kGrey};
    case 41: return {"✎", kBrown};
    case 43: return {"Z", kBrown};
    case 46: return {"?", kBlue};
    case 47: return {"O", kGreen};
    case 52: return {"0", kTeal};
    // An index with no case, such as 7 or 15, gives an empty glyph in grey.
    default: return {"", kGrey};
    }
}

} // namespace

QIcon serverImage(int index)
{
    const Picture pic = pictureOf(index);
    return common::GlyphIcon(pic.glyph, pic.colour);
}

} // namespace server
