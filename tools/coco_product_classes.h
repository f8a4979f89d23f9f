#pragma once
// Which of the product detector's 13 classes each of the 80 COCO classes of a
// trained general object detector stands for. The classes are what the category
// filter's tables make of them (the fine table names the class of each category
// code): 0 tops, 1 dresses, 2 bottoms, 3 bags and cases, 4 shoes, 5 jewellery and
// accessories, 6 cosmetics and bottled drinks, 7 toys, 8 furniture, 9 underwear,
// 11 electronics, home appliances and hardware; 10 and 12 are kept with 7 by the
// toys code and the fine table's default row, and take the other goods (sports
// goods, household goods). COCO has no class for dresses, bottoms, shoes,
// jewellery or underwear: those categories find nothing of their own and fall
// back to all detections.

#include <array>
#include <string_view>
#include <vector>

namespace pixorant::modelgen {

constexpr int kCocoClasses = 80;
constexpr int kProductClasses = 13;

struct CocoProductClass {
  std::string_view coco;  // the COCO class name, in the detector's output order
  int product = -1;       // the product detector class, -1 for none
};

// The 80 COCO classes in their standard order, each with its product class.
const std::array<CocoProductClass, kCocoClasses>& coco_product_classes();

// The COCO class indices mapped to each product class (empty for none).
std::array<std::vector<int>, kProductClasses> coco_classes_by_product();

}  // namespace pixorant::modelgen
