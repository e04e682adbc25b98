#include "core/formats/image_letters.h"

#include <cctype>

namespace pelmo {

namespace {

struct ImageLetter {
    char letter;
    ImageField field;
    SharedText VComSlot::*text;
};

constexpr ImageLetter kImageLetterTable[] = {
    {'P', ImageField::kPreloader, &VComSlot::strPreloader},
    {'D', ImageField::kDspBl, &VComSlot::strDspBl},
    {'M', ImageField::kMbr, &VComSlot::strMbr},
    {'E', ImageField::kEbr1, &VComSlot::strEbr1},
    {'U', ImageField::kUboot, &VComSlot::strUboot},
    {'B', ImageField::kBootimg, &VComSlot::strBootimg},
    {'R', ImageField::kRecovery, &VComSlot::strRecovery},
    {'X', ImageField::kSecRO, &VComSlot::strSecRO},
    {'L', ImageField::kLogo, &VComSlot::strLogo},
    {'G', ImageField::kEbr2, &VComSlot::strEbr2},
    {'Y', ImageField::kAndroid, &VComSlot::strAndroid},
    {'J', ImageField::kEbr3, &VComSlot::strEbr3},
    {'I', ImageField::kMobileInfo, &VComSlot::strMobileInfo},
    {'N', ImageField::kEbr4, &VComSlot::strEbr4},
    {'C', ImageField::kCustpack, &VComSlot::strCustpack},
    {'H', ImageField::kCache, &VComSlot::strCache},
    {'S', ImageField::kUsrdata, &VComSlot::strUsrdata},
    {'F', ImageField::kFat, &VComSlot::strFat},
    {'T', ImageField::kImageT, &VComSlot::strImageT},
};

}  // namespace

ImageField ImageFieldOfLetter(char letter) {
    const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const ImageLetter& entry : kImageLetterTable) {
        if (entry.letter == upper) return entry.field;
    }
    return ImageField::kNone;
}

SharedText* SlotFileText(VComSlot& slot, ImageField field) {
    for (const ImageLetter& entry : kImageLetterTable) {
        if (entry.field == field) return &(slot.*entry.text);
    }
    return nullptr;
}

SharedText* SlotImageText(VComSlot& slot, ImageField field) {
    return field == ImageField::kSecRO ? nullptr : SlotFileText(slot, field);
}

void ClearSlotImageFiles(VComSlot& slot) {
    slot.strScatter.Clear();
    for (const ImageLetter& entry : kImageLetterTable) (slot.*entry.text).Clear();
}

}  // namespace pelmo
