/*
 * Holds the fixed table that assigns a product class to each COCO class, and turns it round into a
 * list of COCO indices for each product class. A row's position in the table is its COCO index, so
 * both functions depend on the row order. The table is a compile-time constant and is handed out
 * by reference.
 */
#include "coco_product_classes.h"

namespace pixorant::modelgen {

namespace {

// Product classes.
constexpr int kTops = 0;         // a person: what is worn
// The numbers are used as array indices below, so each must stay under kProductClasses. 1, 2, 4
// and 9 have no constant because no row maps to them.
constexpr int kBags = 3;
constexpr int kAccessories = 5;
constexpr int kDrinks = 6;       // bottles and drinking vessels
constexpr int kToys = 7;
constexpr int kFurniture = 8;
constexpr int kSports = 10;
constexpr int kElectronics = 11;
constexpr int kHousehold = 12;
// Must stay negative: coco_classes_by_product leaves out a row by testing for product >= 0.
constexpr int kNone = -1;        // vehicles, street furniture, animals, food

// Rows must not be reordered: "person" is index 0 and "backpack" is index 24. Too many rows do not
// compile, but a dropped row does: the later rows move up by one and the last entry becomes an
// empty name with product -1.
constexpr std::array<CocoProductClass, kCocoClasses> kTable{{
    {"person", kTops},           {"bicycle", kNone},        {"car", kNone},
    {"motorcycle", kNone},       {"airplane", kNone},       {"bus", kNone},
    {"train", kNone},            {"truck", kNone},          {"boat", kNone},
    {"traffic light", kNone},    {"fire hydrant", kNone},   {"stop sign", kNone},
    {"parking meter", kNone},    {"bench", kFurniture},     {"bird", kNone},
    {"cat", kNone},              {"dog", kNone},            {"horse", kNone},
    {"sheep", kNone},            {"cow", kNone},            {"elephant", kNone},
    {"bear", kNone},             {"zebra", kNone},          {"giraffe", kNone},
    {"backpack", kBags},         {"umbrella", kHousehold},  {"handbag", kBags},
    {"tie", kAccessories},       {"suitcase", kBags},       {"frisbee", kToys},
    {"skis", kSports},           {"snowboard", kSports},    {"sports ball", kToys},
    {"kite", kToys},             {"baseball bat", kSports}, {"baseball glove", kSports},
    {"skateboard", kSports},     {"surfboard", kSports},    {"tennis racket", kSports},
    {"bottle", kDrinks},         {"wine glass", kDrinks},   {"cup", kDrinks},
    {"fork", kHousehold},        {"knife", kHousehold},     {"spoon", kHousehold},
    {"bowl", kHousehold},        {"banana", kNone},         {"apple", kNone},
    {"sandwich", kNone},         {"orange", kNone},         {"broccoli", kNone},
    {"carrot", kNone},           {"hot dog", kNone},        {"pizza", kNone},
    {"donut", kNone},            {"cake", kNone},           {"chair", kFurniture},
    {"couch", kFurniture},       {"potted plant", kHousehold}, {"bed", kFurniture},
    {"dining table", kFurniture}, {"toilet", kNone},        {"tv", kElectronics},
    {"laptop", kElectronics},    {"mouse", kElectronics},   {"remote", kElectronics},
    {"keyboard", kElectronics},  {"cell phone", kElectronics}, {"microwave", kElectronics},
    {"oven", kElectronics},      {"toaster", kElectronics}, {"sink", kElectronics},
    {"refrigerator", kElectronics}, {"book", kHousehold},   {"clock", kElectronics},
    {"vase", kHousehold},        {"scissors", kElectronics}, {"teddy bear", kToys},
    {"hair drier", kElectronics}, {"toothbrush", kHousehold},
}};

}  // namespace

const std::array<CocoProductClass, kCocoClasses>& coco_product_classes() { return kTable; }

std::array<std::vector<int>, kProductClasses> coco_classes_by_product() {
  std::array<std::vector<int>, kProductClasses> out;
  // Going through the indices in order leaves each list ascending. Bags, for instance, get {24,
  // 26, 28} from backpack, handbag and suitcase, while a product class without rows keeps an empty
  // list.
  for (int c = 0; c < kCocoClasses; ++c)
    if (kTable[static_cast<size_t>(c)].product >= 0) out[static_cast<size_t>(kTable[static_cast<size_t>(c)].product)].push_back(c);
  return out;
}

}  // namespace pixorant::modelgen
