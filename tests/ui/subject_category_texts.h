#pragma once
// The 18 subject category radios as the forms' description gives them: object name,
// text (a key of Settings::MAIN_BODY_DICT) and tooltip, blanks, line breaks and
// punctuation included. Both the gallery recognition form and the subject popup set
// exactly these pairs; only the creation order and the grid cells differ.

#include <QStringList>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ui/form_golden.h"

namespace pixorant::uitest {

struct CategoryText {
  std::string_view name;
  std::string_view text;
  std::string_view tooltip;
};

// In the order in which the gallery recognition form creates the radios.
inline constexpr std::array<CategoryText, 18> kCategoryTexts{{
    {"radioButton_digital", "数码家电",
     "<html><head/><body><p>手表手机 手机数据线 迷你自拍杆 手机钢化膜 手机皮套 手机充电器 无线鼠标 屏蔽器 保护套 手环 usb充电器 手机套 车载支架 电源适配器 头戴式耳机 苹果6手机壳 耳机 懒人手机支架 移动电源套料 充电器 万能手机套</p></body></html>"},
    {"radioButton_furniture", "家具",
     "<html><head/><body><p>折叠桌 置物架 吧台椅 办公屏风 学生床 电脑椅 灯具 婴儿床 工程灯具 创意灯具 课桌椅 鞋柜 地灯 餐桌椅 办公椅 酒店台灯 儿童凳 吸顶灯 书架 家具 鞋架</p></body></html>"},
    {"radioButton_digital_2", "五金",
     "<html><head/><body><p>机床 摇臂钻 砂轮 倒角机 气动冲床 防水接头 打气筒 升降机 扭力扳手 剪扳机 真空吸盘 锯床 车床 滚丝机 钳工工作台 丝杆 喷头 剪刀 井盖 内六角扳手 自动抛光机</p></body></html>"},
    {"radioButton_underwear", "内衣",
     "<html><head/><body><p>内裤女士 女士内衣 文胸内衣 袜子 內衣 女士内裤 内衣文胸 胸罩 收腹裤 隐形文胸 孕妇文胸 卫裤 地摊袜子 儿童袜子 平角内裤 丝袜 文胸聚拢 丝袜连裤袜 纯棉睡衣 拉拉女神 纯棉袜子</p></body></html>"},
    {"radioButton_access", "珠宝配饰",
     "太阳帽 袖扣 真皮皮带 皮带扣 鸭舌帽 儿童发饰 \n"
     "丝巾 棒球帽 头巾 手环 帽子韩版 毛衣链 领带 \n"
     "发带 精品礼物 腰带 发饰 小叶紫檀手串"},
    {"radioButton_shoe", "鞋靴",
     "<html><head/><body><p>儿童雪地靴 跑步鞋 凉鞋新款 真皮凉鞋 凉拖鞋 品牌童鞋 劳保鞋 凉鞋厚底 夏季拖鞋 新款儿童鞋 休闲鞋女 女童凉鞋 运动休闲鞋 卡通拖鞋 高跟鞋 新款童鞋 厚底女鞋 真皮小白鞋 运动鞋 沙滩鞋 豆豆鞋</p></body></html>"},
    {"radioButton_toy", "玩具",
     "<html><head/><body><p>泡泡枪 芭比娃娃 四轴飞行器 地摊玩具 积木 儿童礼物 早教机 戏水玩具 儿童益智玩具 毛绒公仔 玩具 婴幼儿玩具 充气城堡 早教玩具 沙滩球 有声挂图 玩具球 儿童玩具 婚庆娃娃 礼物 磁力片</p></body></html>"},
    {"radioButton_bag", "箱包",
     "<html><head/><body><p>女士钱包 手包 草编包 广州女包 卡包 斜挎小包 妈咪包 零钱包 男包 地摊货源 胸包 保温袋 民族风包包 男士钱包 女包新款 欧美包包 小包 女包单肩 錢包 学生书包 万向轮拉杆箱</p></body></html>"},
    {"radioButton_other", "人脸",
     "<html><head/><body><p>人脸识别</p></body></html>"},
    {"radioButton_cloth", "服装",
     "<html><head/><body><p>包括上衣、下装和裙装.</p><p>羊绒大衣 短袖t恤女 加绒打底裤 劳保工作服 雪纺衫 婚纱 修身连衣裙 修身针织衫 夏季女装 羽绒服女 针织开衫 夏装新款连衣裙 短裤女 品牌连衣裙 卫衣 小脚裤 羊绒衫 高端女装 短裤 韩版女装 中老年妈妈装 工装 男式夹克 男式印花T恤 男t恤 劳保工作服 短袖t恤定做 夹克男 长裤 t恤男式 牛仔裤男 t恤圆领 空白T恤 运动裤 卫衣 圆领T恤 文化衫 短裤 男式t恤 羽绒服 男式毛衣 空白t恤 男式冲锋衣 男冲锋衣 冲锋衣三合一 作训服 防晒衣男 运动衣 运动短裤 长裤 冲锋衣户外 夏短裤 防晒皮肤衣 抓绒衣 自行车服 运动户外服装 紧身衣 文化衫 女短裤 瑜伽健身服 运动T恤 户外服装 户外冲锋衣</p></body></html>"},
    {"radioButton_upper", "上衣",
     "<html><head/><body><p>羊绒大衣 短袖t恤女 劳保工作服 雪纺衫 夏季女装 羽绒服女 针织开衫 卫衣 羊绒衫 高端女装 韩版女装 中老年妈妈装 工装 男式夹克 男式印花T恤 男t恤 劳保工作服 短袖t恤定做 夹克男 t恤男式 t恤圆领 空白T恤 卫衣 圆领T恤 文化衫 男式t恤 羽绒服 男式毛衣 空白t恤 男式冲锋衣 男冲锋衣  冲锋衣三合一 作训服 防晒衣男 运动衣 冲锋衣户外 防晒皮肤衣 抓绒衣  自行车服 运动户外服装 紧身衣 文化衫 瑜伽健身服 运动T恤 户外服装 户外冲锋衣</p></body></html>"},
    {"radioButton_beauty", "美妆",
     "面膜贴 曼秀雷敦 婴儿面膜 美白蚕丝面膜 化妆品OEM 香皂 乳液 面膜oem 洁面膏 青春定格液 原液玻尿酸保湿 男士须后水 薰衣草纯露 洗面奶洁面乳 免洗睡眠面膜 韩国男士化妆品 软膜粉 修复因子微针 韩洛依 整形原液 控油祛痘洗面奶 缩阴凝胶 泡脚粉 进口精油 按摩油 田七一洗白 希腊橄榄油 脚气喷剂 香皂 初榨橄榄油 脚臭 薰衣草精油 护手霜 牛奶沐浴露 葡萄籽油 泡澡药包 单方精油 精油原料 棒女郎 浴盐 喷剂 中药肚脐贴 湿巾定做 湿巾 抽纸纸巾 大盘纸 厕纸 钱夹纸巾 盒装面巾纸 广告荷包纸巾 面巾纸 盒装纸巾 抽纸 成人纸尿裤 卷纸 定做餐巾纸 纸尿裤 护理垫 酒店专用小盘纸 手帕纸 卫生巾立体绵网 广告湿巾 卫生巾 眉夹 mts 牛角梳 色料 洗脸刷 檀木梳 面膜碗 单支化妆刷 面膜 嫁接假睫毛 专业化妆刷 粉扑 种植睫毛 纹身机 嫁接睫毛 腮红刷 洗面扑 画眉卡 塑料梳子 美容棒 理发剪刀 正品洗发水 发泥 马油洗发水 美发产品 白发 洗发水oem 染发剂 伉美沅补水神器 coco洗发水 还原酸护发素 染发粉 控油洗发水 染发笔 去屑洗发水 正品发膜 日用品 染发蜜粉 护发素 植物染发剂 补水神器 理发围布 "},
    {"radioButton", "手机壳",
     "手机壳"},
    {"radioButton_lower", "下装",
     "<html><head/><body><p>加绒打底裤 短裤女 小脚裤 短裤  长裤  牛仔裤男 运动裤 运动短裤 夏短裤 女短裤</p></body></html>"},
    {"radioButton_bottle", "瓶饮",
     "<html><head/><body><p>蜂蜜 红糖 法国进口葡萄酒 袋泡茶 干果 白茶 茶叶 红树莓酒 玫瑰花茶 苦荞茶 牛栏山 纯天然蜂蜜 茉莉花茶 奶粉 小米 普洱茶 红茶 调料 三七 啤酒 茅台 </p></body></html>"},
    {"radioButton_skirt", "裙装",
     "<html><head/><body><p>婚纱 修身连衣裙 修身针织衫 夏装新款连衣裙 品牌连衣裙</p></body></html>"},
    {"radioButton_3", "所有主体(行业)",
     "<html><head/><body><p>灯具 运动户外 日用百货 食品 汽车用品 机械 仪表 包装 办公文教 电工 安防 照明 电子 家装建材 家纺家饰 橡塑等等</p></body></html>"},
    {"radioButton_2", "灯饰",
     "灯饰 灯具"},
}};

inline const CategoryText& category_text(std::string_view name) {
  for (const CategoryText& c : kCategoryTexts)
    if (c.name == name) return c;
  static const CategoryText none{};
  return none;
}

// Tool-tip declarations shared by the category box's and the start button's sheets.
inline const std::string kToolTipDeclarations =
    "\tcolor: #ffffff;\n"
    "\tbackground-color: rgba(33, 37, 43, 180);\n"
    "\tborder: 1px solid rgb(44, 49, 58);\n"
    "\tbackground-image: none;\n"
    "\tbackground-position: left center;\n"
    "    background-repeat: no-repeat;\n"
    "\tborder: none;\n"
    "\tborder-left: 2px solid rgb(255, 121, 198);\n"
    "\ttext-align: left;\n"
    "\tpadding-left: 8px;\n"
    "\tmargin: 0px;\n";

// The gallery form's mode frame carries this rule alone; it opens the category box's sheet.
inline const std::string kCheckedIndicatorStyle =
    "QRadioButton::indicator:checked {\n"
    "    background-color: rgb(170, 0, 255);\n"
    "    border-style: solid;\n"
    "    border-width: 1px;\n"
    "    border-radius: 5px;\n"
    "    border-color: rgb(170, 0, 255);\n"
    "}";

// Both disabled rules start so (note the blank after the first semicolon).
inline const std::string kGreyIndicatorDeclarations =
    "    background-color: rgb(85, 85, 85); \n"
    "    border-style: solid;\n"
    "    border-width: 1px;\n"
    "    border-radius: 5px;\n"
    "    border-color: rgb(85, 85, 85);\n";

// The style sheet of both forms' `groupBox`: 36 lines, tabs and trailing blanks kept.
inline const std::string kCategoryGroupBoxStyle = kCheckedIndicatorStyle + "\nQRadioButton QToolTip {\n" +
                                                  kToolTipDeclarations + "}\nQRadioButton::indicator:checked:disabled {\n" +
                                                  kGreyIndicatorDeclarations + "    \n}\n\nQRadioButton::indicator:unchecked:disabled {\n" +
                                                  kGreyIndicatorDeclarations + "}";

// A category radio's cell in its form's grid, in the form's creation order.
struct CategoryCell {
  const char* name;
  int row;
  int column;
};

// Golden rows of the radios: children of groupBox in gridLayout_2; only
// radioButton_cloth has a cursor of its own.
inline std::vector<WidgetGolden> category_radio_goldens(const std::vector<CategoryCell>& cells) {
  std::vector<WidgetGolden> out;
  for (const CategoryCell& c : cells) {
    WidgetGolden g{.name = c.name, .class_name = "QRadioButton", .parent = "groupBox",
                   .place = "gridLayout_2 " + std::to_string(c.row) + "," + std::to_string(c.column) + " 1x1"};
    if (std::string_view(c.name) == "radioButton_cloth") g.cursor = Qt::PointingHandCursor;
    out.push_back(g);
  }
  return out;
}

inline QStringList category_names(const std::vector<CategoryCell>& cells) {
  QStringList out;
  for (const CategoryCell& c : cells) out << c.name;
  return out;
}

}  // namespace pixorant::uitest
