#include "core/formats/image_letters.h"

#include <cctype>

namespace pelmo {

namespace {

struct ImageLetter {
    char letter;
    ImageField field;
    SharedText Lane::*text;
};

constexpr ImageLetter kImageLetterTable[] = {
    {'P', ImageField::kPreloader, &Lane::strPreloader},
    {'D', ImageField::kDspBl, &Lane::strDspBl},
    {'M', ImageField::kMbr, &Lane::strMbr},
    {'E', ImageField::kEbr1, &Lane::strEbr1},
    {'U', ImageField::kUboot, &Lane::strUboot},
    {'B', ImageField::kBootimg, &Lane::strBootimg},
    {'R', ImageField::kRecovery, &Lane::strRecovery},
    {'X', ImageField::kSecRO, &Lane::strSecRO},
    {'L', ImageField::kLogo, &Lane::strLogo},
    {'G', ImageField::kEbr2, &Lane::strEbr2},
    {'Y', ImageField::kAndroid, &Lane::strAndroid},
    {'J', ImageField::kEbr3, &Lane::strEbr3},
    {'I', ImageField::kMobileInfo, &Lane::strMobileInfo},
    {'N', ImageField::kEbr4, &Lane::strEbr4},
    {'C', ImageField::kCustpack, &Lane::strCustpack},
    {'H', ImageField::kCache, &Lane::strCache},
    {'S', ImageField::kUsrdata, &Lane::strUsrdata},
    {'F', ImageField::kFat, &Lane::strFat},
    {'T', ImageField::kImageT, &Lane::strImageT},
};

}  // namespace

ImageField ImageFieldOfLetter(char letter) {
    const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const ImageLetter& entry : kImageLetterTable) {
        if (entry.letter == upper) return entry.field;
    }
    return ImageField::kNone;
}

SharedText* SlotFileText(Lane& slot, ImageField field) {
    for (const ImageLetter& entry : kImageLetterTable) {
        if (entry.field == field) return &(slot.*entry.text);
    }
    return nullptr;
}

SharedText* SlotImageText(Lane& slot, ImageField field) {
    return field == ImageField::kSecRO ? nullptr : SlotFileText(slot, field);
}

void ClearSlotImageFiles(Lane& slot) {
    slot.strScatter.Clear();
    for (const ImageLetter& entry : kImageLetterTable) (slot.*entry.text).Clear();
}

}  // namespace pelmo
