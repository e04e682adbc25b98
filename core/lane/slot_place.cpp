#include "core/lane/slot_place.h"

namespace pelmo {

std::string PlaceTag(const SlotPlace& place) {
    if (!place.bShown) return std::string();
    return place.nPosition > 0 ? "P" + std::to_string(place.nPosition) : "P?";
}

std::string PositionName(int number, const std::string& label) {
    std::string text = "Position " + std::to_string(number);
    return label.empty() ? text : text + " (" + label + ")";
}

std::string PlaceText(const SlotPlace& place) {
    if (place.nPosition > 0) return PositionName(place.nPosition, place.strLabel);
    return "an unknown position (" + place.strLocation + ")";
}

}  // namespace pelmo
