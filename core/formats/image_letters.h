// The ImageLetterTable: which slot field an image file of a package goes
// into, by the first letter of its name. The local package walk and the
// FOTA download both fill the slot's image fields through it.
#pragma once

#include "core/lane/slot_table.h"
#include "core/messages/shared_text.h"

namespace pelmo {

// Image fields of a slot, by the first letter of an image file's name.
enum class ImageField {
    kNone,
    kPreloader,
    kDspBl,
    kMbr,
    kEbr1,
    kUboot,
    kBootimg,
    kRecovery,
    kSecRO,  // the X ("perso") file
    kLogo,
    kEbr2,
    kAndroid,
    kEbr3,
    kMobileInfo,
    kEbr4,
    kCustpack,
    kCache,
    kUsrdata,
    kFat,
    kImageT,
};

// Upper or lower case; kNone for any other letter.
ImageField ImageFieldOfLetter(char letter);
// The slot's file field of an image field, strSecRO included; null for
// kNone.
SharedText* SlotFileText(Lane& slot, ImageField field);
// The slot's text field for an image field (null for kNone and kSecRO, whose
// local content goes into pImageBuf).
SharedText* SlotImageText(Lane& slot, ImageField field);
// Empties strScatter and the file field of every image letter.
void ClearSlotImageFiles(Lane& slot);

}  // namespace pelmo
