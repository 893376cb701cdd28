// The built-in table of countries and regions that node names are matched against. Row order
// matters: among aliases of equal length the earlier row wins. Aliases of a row: the Chinese name
// (and further Chinese forms), the English name with its common alternatives (native names are
// written without diacritics), the ISO alpha-3 code, then major cities in English and Chinese.

#include "country/country_table.h"

namespace pelio {
namespace {

// clang-format off
constexpr std::string_view hk_aliases[] = {"香港", "中国香港", "中國香港", "Hong Kong", "HongKong", "Hongkong"};
// "中国台湾" also contains CN's alias "中国", and it lands here because 4 characters rank ahead of 2. In
// "中国 台湾" the two matches tie at 2 characters and the earlier row decides, so this row has to stay
// above CN.
constexpr std::string_view tw_aliases[] = {"台湾", "台灣", "中国台湾", "中國台灣", "Taiwan"};
constexpr std::string_view mo_aliases[] = {"澳门", "澳門", "中国澳门", "中國澳門", "Macau", "Macao"};
constexpr std::string_view cn_aliases[] = {"中国", "中國", "China", "CHN"};
constexpr std::string_view jp_aliases[] = {"日本", "Japan", "JPN", "Tokyo", "东京"};
// "South Korea" contains "Korea", so it adds no new names but raises the rank: in "South Korea
// Frankfurt" its 11 characters come before the 9 of "Frankfurt", while "Korea" with 5 would come
// after.
constexpr std::string_view kr_aliases[] = {"韩国", "南韩", "Korea", "South Korea", "KOR", "Seoul", "首尔"};
constexpr std::string_view sg_aliases[] = {"新加坡", "狮城", "Singapore", "SGP"};
constexpr std::string_view my_aliases[] = {"马来西亚", "Malaysia", "MYS", "Kuala Lumpur", "吉隆坡"};
constexpr std::string_view th_aliases[] = {"泰国", "Thailand", "THA", "Bangkok", "曼谷"};
// The search is for the literal text, space included, so "Viet Nam" needs its own entry beside
// "Vietnam".
constexpr std::string_view vn_aliases[] = {"越南", "Vietnam", "Viet Nam", "VNM", "Hanoi"};
// "印度尼西亚" starts with IN's alias "印度". The longest-first order keeps the two apart: 5 characters
// are tried before 2, so the full name never reaches the shorter alias.
constexpr std::string_view id_aliases[] = {"印度尼西亚", "印尼", "Indonesia", "IDN", "Jakarta"};
constexpr std::string_view ph_aliases[] = {"菲律宾", "Philippines", "PHL", "Manila"};
constexpr std::string_view in_aliases[] = {"印度", "India", "IND", "Mumbai", "孟买"};
constexpr std::string_view pk_aliases[] = {"巴基斯坦", "Pakistan", "PAK"};
// The 3-character form catches names written without the final "国"; both forms lead to this row,
// so their overlap is harmless.
constexpr std::string_view bd_aliases[] = {"孟加拉国", "孟加拉", "Bangladesh", "BGD"};
constexpr std::string_view lk_aliases[] = {"斯里兰卡", "Sri Lanka", "LKA"};
constexpr std::string_view mm_aliases[] = {"缅甸", "Myanmar", "Burma", "MMR"};
constexpr std::string_view kh_aliases[] = {"柬埔寨", "Cambodia", "KHM", "Phnom Penh"};
constexpr std::string_view la_aliases[] = {"老挝", "Laos", "LAO"};
constexpr std::string_view mn_aliases[] = {"蒙古", "Mongolia", "MNG"};
constexpr std::string_view np_aliases[] = {"尼泊尔", "Nepal", "NPL"};
constexpr std::string_view kz_aliases[] = {"哈萨克斯坦", "Kazakhstan", "KAZ", "Almaty"};
constexpr std::string_view uz_aliases[] = {"乌兹别克斯坦", "Uzbekistan", "UZB"};
constexpr std::string_view bn_aliases[] = {"文莱", "Brunei", "BRN"};
// The row's own code is GB, so "UK" has to be listed as an alias to be recognised. Being two
// capitals it is matched as a code, which keeps it from being found at the start of "UKRAINE",
// where a letter follows it.
constexpr std::string_view gb_aliases[] = {"英国", "UK", "United Kingdom", "Britain", "England", "GBR", "London", "伦敦"};
// "FRANKFURT" begins with "FRA", the alpha-3 alias of the FR row. That alias counts only with no
// letter beside it, so the city stays here, while a separate "FRA" in capitals belongs to France.
constexpr std::string_view de_aliases[] = {"德国", "Germany", "Deutschland", "DEU", "Frankfurt", "法兰克福", "Berlin"};
constexpr std::string_view fr_aliases[] = {"法国", "France", "FRA", "Paris", "巴黎", "Marseille"};
constexpr std::string_view nl_aliases[] = {"荷兰", "Netherlands", "Holland", "NLD", "Amsterdam", "阿姆斯特丹"};
constexpr std::string_view ru_aliases[] = {"俄罗斯", "Russia", "RUS", "Moscow", "莫斯科"};
constexpr std::string_view it_aliases[] = {"意大利", "Italy", "Italia", "ITA", "Milan"};
constexpr std::string_view es_aliases[] = {"西班牙", "Spain", "Espana", "ESP", "Madrid"};
constexpr std::string_view ch_aliases[] = {"瑞士", "Switzerland", "Schweiz", "CHE", "Zurich"};
constexpr std::string_view se_aliases[] = {"瑞典", "Sweden", "Sverige", "SWE", "Stockholm"};
// "NOR" also begins "North Macedonia"; as a code-form alias it is not taken from inside that word.
constexpr std::string_view no_aliases[] = {"挪威", "Norway", "NOR", "Oslo"};
constexpr std::string_view dk_aliases[] = {"丹麦", "Denmark", "DNK", "Copenhagen"};
constexpr std::string_view fi_aliases[] = {"芬兰", "Finland", "FIN", "Helsinki"};
constexpr std::string_view pl_aliases[] = {"波兰", "Poland", "Polska", "POL", "Warsaw"};
// "BEL" is the start of "Belarus" and "Belgrade" too, which belong to the BY and RS rows. Only its
// standing alone as a capital code separates it from them.
constexpr std::string_view be_aliases[] = {"比利时", "Belgium", "BEL", "Brussels"};
// "Austria" and "Australia" share their first five letters, but neither contains the other, so
// these two rows do not depend on their order. "AUT" as a code is likewise not found in a word
// such as "Auto".
constexpr std::string_view at_aliases[] = {"奥地利", "Austria", "Osterreich", "AUT", "Vienna"};
constexpr std::string_view ie_aliases[] = {"爱尔兰", "Ireland", "IRL", "Dublin"};
constexpr std::string_view pt_aliases[] = {"葡萄牙", "Portugal", "PRT", "Lisbon"};
constexpr std::string_view cz_aliases[] = {"捷克", "Czech", "Czechia", "CZE", "Prague"};
constexpr std::string_view gr_aliases[] = {"希腊", "Greece", "GRC", "Athens"};
constexpr std::string_view ua_aliases[] = {"乌克兰", "Ukraine", "UKR", "Kyiv", "Kiev"};
constexpr std::string_view hu_aliases[] = {"匈牙利", "Hungary", "HUN", "Budapest"};
// "ROU" is three capitals and so matched as a code; as a plain substring it would be found in
// "Group".
constexpr std::string_view ro_aliases[] = {"罗马尼亚", "Romania", "ROU"};
constexpr std::string_view tr_aliases[] = {"土耳其", "Turkey", "Turkiye", "TUR", "Istanbul"};
constexpr std::string_view lu_aliases[] = {"卢森堡", "Luxembourg", "LUX"};
constexpr std::string_view sk_aliases[] = {"斯洛伐克", "Slovakia", "SVK"};
constexpr std::string_view bg_aliases[] = {"保加利亚", "Bulgaria", "BGR", "Sofia"};
constexpr std::string_view hr_aliases[] = {"克罗地亚", "Croatia", "HRV"};
constexpr std::string_view rs_aliases[] = {"塞尔维亚", "Serbia", "SRB", "Belgrade"};
constexpr std::string_view lt_aliases[] = {"立陶宛", "Lithuania", "LTU"};
constexpr std::string_view lv_aliases[] = {"拉脱维亚", "Latvia", "LVA", "Riga"};
// Ignoring case, "EST" occurs in "West" and "Budapest". The code form rules those out, because a
// letter stands directly before it.
constexpr std::string_view ee_aliases[] = {"爱沙尼亚", "Estonia", "EST"};
constexpr std::string_view is_aliases[] = {"冰岛", "Iceland", "ISL"};
constexpr std::string_view md_aliases[] = {"摩尔多瓦", "Moldova", "MDA"};
// "白俄罗斯" contains the whole of RU's "俄罗斯". At 4 characters against 3 it is tried first, although
// the RU row comes earlier in the table; row order only settles equal lengths.
constexpr std::string_view by_aliases[] = {"白俄罗斯", "Belarus", "BLR"};
constexpr std::string_view si_aliases[] = {"斯洛文尼亚", "Slovenia", "SVN"};
constexpr std::string_view al_aliases[] = {"阿尔巴尼亚", "Albania", "ALB"};
// Aliases are ranked by characters, not bytes: the long Chinese form counts as 10 although it
// takes 30 bytes in UTF-8, so it comes after the 11 letters of "Herzegovina".
constexpr std::string_view ba_aliases[] = {"波黑", "波斯尼亚和黑塞哥维那", "Bosnia", "Herzegovina", "BIH"};
constexpr std::string_view me_aliases[] = {"黑山", "Montenegro", "MNE"};
// The shorter forms are contained in the longer ones and give the same row. What the longer ones
// add is rank, 15 characters for "North Macedonia" against 9 for "Macedonia", when a name also
// holds another country's alias.
constexpr std::string_view mk_aliases[] = {"北马其顿", "马其顿", "North Macedonia", "Macedonia", "MKD", "Skopje"};
constexpr std::string_view cy_aliases[] = {"塞浦路斯", "Cyprus", "CYP"};
constexpr std::string_view mt_aliases[] = {"马耳他", "Malta", "MLT"};
// With 7 characters, "Georgia" yields to a longer alias in the same name: "Georgia, United States"
// goes to US, whose alias has 13.
constexpr std::string_view ge_aliases[] = {"格鲁吉亚", "Georgia", "GEO"};
constexpr std::string_view am_aliases[] = {"亚美尼亚", "Armenia", "ARM"};
constexpr std::string_view az_aliases[] = {"阿塞拜疆", "Azerbaijan", "AZE"};
// City names compete by length like any other alias. "San Jose Costa Rica" goes to CR, since
// "Costa Rica" has 10 characters and "San Jose" 8. "USA" is matched as a code, so it is not found
// inside "Jerusalem".
constexpr std::string_view us_aliases[] = {"美国", "USA", "United States", "America", "Los Angeles", "洛杉矶", "New York", "纽约", "San Jose", "Seattle", "西雅图", "Chicago", "芝加哥", "Dallas", "Silicon Valley", "硅谷"};
constexpr std::string_view ca_aliases[] = {"加拿大", "Canada", "CAN", "Toronto", "多伦多", "Vancouver", "温哥华", "Montreal"};
constexpr std::string_view mx_aliases[] = {"墨西哥", "Mexico", "MEX"};
// "Japan" ends in "PAN" once case is ignored; the rule against neighbouring letters keeps this
// alias out of it.
constexpr std::string_view pa_aliases[] = {"巴拿马", "Panama", "PAN"};
constexpr std::string_view cr_aliases[] = {"哥斯达黎加", "Costa Rica", "CRI"};
constexpr std::string_view pr_aliases[] = {"波多黎各", "Puerto Rico", "PRI"};
constexpr std::string_view cu_aliases[] = {"古巴", "Cuba", "CUB"};
constexpr std::string_view jm_aliases[] = {"牙买加", "Jamaica", "JAM"};
// "DOM" is also the end of "United Kingdom", where the letter before it disqualifies it as a code.
constexpr std::string_view do_aliases[] = {"多米尼加", "Dominican Republic", "Dominican", "DOM"};
constexpr std::string_view bs_aliases[] = {"巴哈马", "Bahamas", "BHS"};
constexpr std::string_view br_aliases[] = {"巴西", "Brazil", "Brasil", "BRA", "Sao Paulo", "圣保罗"};
constexpr std::string_view ar_aliases[] = {"阿根廷", "Argentina", "ARG", "Buenos Aires"};
constexpr std::string_view cl_aliases[] = {"智利", "Chile", "CHL", "Santiago"};
constexpr std::string_view co_aliases[] = {"哥伦比亚", "Colombia", "COL"};
constexpr std::string_view pe_aliases[] = {"秘鲁", "Peru", "PER"};
constexpr std::string_view ve_aliases[] = {"委内瑞拉", "Venezuela", "VEN"};
constexpr std::string_view ec_aliases[] = {"厄瓜多尔", "Ecuador", "ECU"};
constexpr std::string_view uy_aliases[] = {"乌拉圭", "Uruguay", "URY"};
constexpr std::string_view ae_aliases[] = {"阿联酋", "迪拜", "UAE", "Dubai", "United Arab Emirates"};
constexpr std::string_view il_aliases[] = {"以色列", "Israel", "ISR", "Tel Aviv"};
// The short forms "沙特" and "Saudi" already cover every name the full forms cover; the full forms
// let such a name rank at 5 and 12 characters instead of 2 and 5.
constexpr std::string_view sa_aliases[] = {"沙特", "沙特阿拉伯", "Saudi", "Saudi Arabia", "SAU"};
constexpr std::string_view ir_aliases[] = {"伊朗", "Iran", "IRN"};
constexpr std::string_view qa_aliases[] = {"卡塔尔", "Qatar", "QAT", "Doha"};
constexpr std::string_view kw_aliases[] = {"科威特", "Kuwait", "KWT"};
constexpr std::string_view bh_aliases[] = {"巴林", "Bahrain", "BHR"};
// "Romania" contains "Oman". The name still reaches RO because its 7 characters are tried before
// these 4, so the longest-first order is what keeps this short alias usable.
constexpr std::string_view om_aliases[] = {"阿曼", "Oman", "OMN"};
constexpr std::string_view au_aliases[] = {"澳大利亚", "澳洲", "Australia", "AUS", "Sydney", "悉尼", "Melbourne", "墨尔本"};
constexpr std::string_view nz_aliases[] = {"新西兰", "New Zealand", "NZL", "Auckland"};
constexpr std::string_view za_aliases[] = {"南非", "South Africa", "ZAF", "Johannesburg", "约翰内斯堡"};
constexpr std::string_view eg_aliases[] = {"埃及", "Egypt", "EGY", "Cairo"};
constexpr std::string_view ng_aliases[] = {"尼日利亚", "Nigeria", "NGA", "Lagos"};
constexpr std::string_view ke_aliases[] = {"肯尼亚", "Kenya", "KEN", "Nairobi"};
// "Myanmar", "Denmark" and "Marseille" all contain "MAR", and the code form keeps them out of this
// row.
constexpr std::string_view ma_aliases[] = {"摩洛哥", "Morocco", "MAR"};
constexpr std::string_view tn_aliases[] = {"突尼斯", "Tunisia", "TUN"};
constexpr std::string_view gh_aliases[] = {"加纳", "Ghana", "GHA"};
constexpr std::string_view dz_aliases[] = {"阿尔及利亚", "Algeria", "DZA"};
constexpr std::string_view ly_aliases[] = {"利比亚", "Libya", "LBY"};
constexpr std::string_view tz_aliases[] = {"坦桑尼亚", "Tanzania", "TZA"};
// "ETH" occurs in the middle of "Netherlands"; matched as a code, it needs to stand free of
// letters on both sides.
constexpr std::string_view et_aliases[] = {"埃塞俄比亚", "Ethiopia", "ETH"};
constexpr std::string_view ug_aliases[] = {"乌干达", "Uganda", "UGA"};

// A row's position is part of the matching, so moving or inserting rows can change the country a
// name gets; HK, TW and MO stand before CN for that reason. Names are searched for the aliases,
// not for the second column, so a display name has to be repeated in the row's alias array to be
// recognised.
constexpr CountryEntry table[] = {
    {"HK", "香港", "🇭🇰", hk_aliases},
    {"TW", "台湾", "🇹🇼", tw_aliases},
    {"MO", "澳门", "🇲🇴", mo_aliases},
    {"CN", "中国", "🇨🇳", cn_aliases},
    {"JP", "日本", "🇯🇵", jp_aliases},
    {"KR", "韩国", "🇰🇷", kr_aliases},
    {"SG", "新加坡", "🇸🇬", sg_aliases},
    {"MY", "马来西亚", "🇲🇾", my_aliases},
    {"TH", "泰国", "🇹🇭", th_aliases},
    {"VN", "越南", "🇻🇳", vn_aliases},
    {"ID", "印度尼西亚", "🇮🇩", id_aliases},
    {"PH", "菲律宾", "🇵🇭", ph_aliases},
    {"IN", "印度", "🇮🇳", in_aliases},
    {"PK", "巴基斯坦", "🇵🇰", pk_aliases},
    {"BD", "孟加拉国", "🇧🇩", bd_aliases},
    {"LK", "斯里兰卡", "🇱🇰", lk_aliases},
    {"MM", "缅甸", "🇲🇲", mm_aliases},
    {"KH", "柬埔寨", "🇰🇭", kh_aliases},
    {"LA", "老挝", "🇱🇦", la_aliases},
    {"MN", "蒙古", "🇲🇳", mn_aliases},
    {"NP", "尼泊尔", "🇳🇵", np_aliases},
    {"KZ", "哈萨克斯坦", "🇰🇿", kz_aliases},
    {"UZ", "乌兹别克斯坦", "🇺🇿", uz_aliases},
    {"BN", "文莱", "🇧🇳", bn_aliases},
    {"GB", "英国", "🇬🇧", gb_aliases},
    {"DE", "德国", "🇩🇪", de_aliases},
    {"FR", "法国", "🇫🇷", fr_aliases},
    {"NL", "荷兰", "🇳🇱", nl_aliases},
    {"RU", "俄罗斯", "🇷🇺", ru_aliases},
    {"IT", "意大利", "🇮🇹", it_aliases},
    {"ES", "西班牙", "🇪🇸", es_aliases},
    {"CH", "瑞士", "🇨🇭", ch_aliases},
    {"SE", "瑞典", "🇸🇪", se_aliases},
    {"NO", "挪威", "🇳🇴", no_aliases},
    {"DK", "丹麦", "🇩🇰", dk_aliases},
    {"FI", "芬兰", "🇫🇮", fi_aliases},
    {"PL", "波兰", "🇵🇱", pl_aliases},
    {"BE", "比利时", "🇧🇪", be_aliases},
    {"AT", "奥地利", "🇦🇹", at_aliases},
    {"IE", "爱尔兰", "🇮🇪", ie_aliases},
    {"PT", "葡萄牙", "🇵🇹", pt_aliases},
    {"CZ", "捷克", "🇨🇿", cz_aliases},
    {"GR", "希腊", "🇬🇷", gr_aliases},
    {"UA", "乌克兰", "🇺🇦", ua_aliases},
    {"HU", "匈牙利", "🇭🇺", hu_aliases},
    {"RO", "罗马尼亚", "🇷🇴", ro_aliases},
    {"TR", "土耳其", "🇹🇷", tr_aliases},
    {"LU", "卢森堡", "🇱🇺", lu_aliases},
    {"SK", "斯洛伐克", "🇸🇰", sk_aliases},
    {"BG", "保加利亚", "🇧🇬", bg_aliases},
    {"HR", "克罗地亚", "🇭🇷", hr_aliases},
    {"RS", "塞尔维亚", "🇷🇸", rs_aliases},
    {"LT", "立陶宛", "🇱🇹", lt_aliases},
    {"LV", "拉脱维亚", "🇱🇻", lv_aliases},
    {"EE", "爱沙尼亚", "🇪🇪", ee_aliases},
    {"IS", "冰岛", "🇮🇸", is_aliases},
    {"MD", "摩尔多瓦", "🇲🇩", md_aliases},
    {"BY", "白俄罗斯", "🇧🇾", by_aliases},
    {"SI", "斯洛文尼亚", "🇸🇮", si_aliases},
    {"AL", "阿尔巴尼亚", "🇦🇱", al_aliases},
    {"BA", "波黑", "🇧🇦", ba_aliases},
    {"ME", "黑山", "🇲🇪", me_aliases},
    {"MK", "北马其顿", "🇲🇰", mk_aliases},
    {"CY", "塞浦路斯", "🇨🇾", cy_aliases},
    {"MT", "马耳他", "🇲🇹", mt_aliases},
    {"GE", "格鲁吉亚", "🇬🇪", ge_aliases},
    {"AM", "亚美尼亚", "🇦🇲", am_aliases},
    {"AZ", "阿塞拜疆", "🇦🇿", az_aliases},
    {"US", "美国", "🇺🇸", us_aliases},
    {"CA", "加拿大", "🇨🇦", ca_aliases},
    {"MX", "墨西哥", "🇲🇽", mx_aliases},
    {"PA", "巴拿马", "🇵🇦", pa_aliases},
    {"CR", "哥斯达黎加", "🇨🇷", cr_aliases},
    {"PR", "波多黎各", "🇵🇷", pr_aliases},
    {"CU", "古巴", "🇨🇺", cu_aliases},
    {"JM", "牙买加", "🇯🇲", jm_aliases},
    {"DO", "多米尼加", "🇩🇴", do_aliases},
    {"BS", "巴哈马", "🇧🇸", bs_aliases},
    {"BR", "巴西", "🇧🇷", br_aliases},
    {"AR", "阿根廷", "🇦🇷", ar_aliases},
    {"CL", "智利", "🇨🇱", cl_aliases},
    {"CO", "哥伦比亚", "🇨🇴", co_aliases},
    {"PE", "秘鲁", "🇵🇪", pe_aliases},
    {"VE", "委内瑞拉", "🇻🇪", ve_aliases},
    {"EC", "厄瓜多尔", "🇪🇨", ec_aliases},
    {"UY", "乌拉圭", "🇺🇾", uy_aliases},
    {"AE", "阿联酋", "🇦🇪", ae_aliases},
    {"IL", "以色列", "🇮🇱", il_aliases},
    {"SA", "沙特阿拉伯", "🇸🇦", sa_aliases},
    {"IR", "伊朗", "🇮🇷", ir_aliases},
    {"QA", "卡塔尔", "🇶🇦", qa_aliases},
    {"KW", "科威特", "🇰🇼", kw_aliases},
    {"BH", "巴林", "🇧🇭", bh_aliases},
    {"OM", "阿曼", "🇴🇲", om_aliases},
    {"AU", "澳大利亚", "🇦🇺", au_aliases},
    {"NZ", "新西兰", "🇳🇿", nz_aliases},
    {"ZA", "南非", "🇿🇦", za_aliases},
    {"EG", "埃及", "🇪🇬", eg_aliases},
    {"NG", "尼日利亚", "🇳🇬", ng_aliases},
    {"KE", "肯尼亚", "🇰🇪", ke_aliases},
    {"MA", "摩洛哥", "🇲🇦", ma_aliases},
    {"TN", "突尼斯", "🇹🇳", tn_aliases},
    {"GH", "加纳", "🇬🇭", gh_aliases},
    {"DZ", "阿尔及利亚", "🇩🇿", dz_aliases},
    {"LY", "利比亚", "🇱🇾", ly_aliases},
    {"TZ", "坦桑尼亚", "🇹🇿", tz_aliases},
    {"ET", "埃塞俄比亚", "🇪🇹", et_aliases},
    {"UG", "乌干达", "🇺🇬", ug_aliases},
};
// clang-format on

constexpr CountryEntry fallback{"OTHER", "其他", "🌐", {}};

}  // namespace

// The span refers to the static array itself, so rows keep one address for the whole run. The node
// grouping relies on that: it uses a row's address as the key of its group.
std::span<const CountryEntry> country_table() { return table; }

// This entry lies outside the table and has no aliases, so no alias can lead to it. It is one
// object with a fixed address, which gathers all unmatched nodes into a single group.
const CountryEntry& fallback_country() { return fallback; }

}  // namespace pelio
