// The panel's shop and statistics records: the real panel's forms (0/1 flags, decimal strings,
// digit strings), the refusals word for word, and what the writers produce reading back.

#include "api/panel_records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_test_kit.h"

#include "utils/json_text.h"

namespace pelio {
namespace {

using test::parse;

// Gives the refusal text of a read, or "(read)" when it succeeded. A case that should have been
// refused then shows up as a plain text mismatch in the tables below, and error() is asked for
// only on a failed read.
template <typename T>
std::string error_of(const TextResult<T>& read) {
  return read ? std::string("(read)") : read.error();
}

// One plan as the stock panel lists it: flags 0/1, prices in cents or null, keys in its order.
constexpr std::string_view panel_plan = R"({"id":2,"group_id":1,"transfer_enable":200,"name":"进阶套餐",
  "speed_limit":null,"show":1,"sort":2,"renew":0,"content":"<p>200 GB</p>","month_price":2990,
  "quarter_price":null,"half_year_price":"15990","year_price":29990,"two_year_price":null,
  "three_year_price":null,"onetime_price":null,"reset_price":1000,"reset_traffic_method":null,
  "capacity_limit":"12","created_at":1700000000,"updated_at":1700000001})";

// Each record kind is read once from the panel's own shape. Nothing is refused here: values in
// another form are converted, and a key that is absent from the text leaves its field at the
// default.
TEST(PanelRecords, ReadsTheRealPanelsForms) {
  const auto plan = read_plan(parse(panel_plan));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->id, 2);
  EXPECT_EQ(plan->name, "进阶套餐");
  EXPECT_TRUE(plan->show);
  EXPECT_FALSE(plan->renew);
  EXPECT_EQ(plan->sort, 2);
  EXPECT_EQ(plan->month_price, 2990);
  // half_year_price is written as the string "15990" and month_price as the number 2990. Both must
  // end up as the same integer type, and capacity_limit "12" goes the same way.
  EXPECT_EQ(plan->half_year_price, 15990);
  EXPECT_EQ(plan->quarter_price, std::nullopt);
  EXPECT_EQ(plan->capacity_limit, 12);
  // device_limit is not in panel_plan at all, while quarter_price is there as null. The reader
  // makes no difference between the two for an optional field.
  EXPECT_EQ(plan->device_limit, std::nullopt);
  EXPECT_EQ(plan->updated_at, 1700000001);

  // The six keys the panel sends; the rate of the fee is a decimal string.
  const auto method = read_payment_method(parse(
      R"({"id":3,"name":"支付宝","payment":"EPay","icon":null,"handling_fee_fixed":100,"handling_fee_percent":"1.50"})"));
  ASSERT_TRUE(method) << method.error();
  EXPECT_EQ(method->handling_fee_percent, 1.5);
  EXPECT_EQ(method->handling_fee_fixed, 100);
  EXPECT_EQ(method->icon, std::nullopt);
  // Neither sort nor enable is among the six keys. The optional one stays empty, and the plain
  // flag has no empty state and reads false.
  EXPECT_EQ(method->sort, std::nullopt);
  EXPECT_FALSE(method->enable);

  const auto rows = read_panel_list<TrafficLog>(parse(
      R"([{"u":38797312,"d":536870912,"record_at":1765929600,"user_id":1,"server_rate":"1.00"},
          {"u":5,"d":6,"record_at":1765843200,"user_id":1,"server_rate":"1.50"}])"));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // The rates arrive as "1.00" and "1.50". Both values have an exact binary form, so comparing the
  // doubles with == is sound.
  EXPECT_EQ((*rows)[0].server_rate, 1.0);
  EXPECT_EQ((*rows)[1].server_rate, 1.5);
  EXPECT_EQ((*rows)[0].record_at, 1765929600);
  // id and rate are missing from these rows. A server_rate in the row does not fill rate: the two
  // are separate fields.
  EXPECT_EQ((*rows)[0].id, std::nullopt);
  EXPECT_EQ((*rows)[0].rate, std::nullopt);

  // A list order: no id or user_id, the plan nested.
  const auto order = read_order_detail(parse(
      R"({"invite_user_id":null,"plan_id":2,"coupon_id":null,"payment_id":3,"type":1,"period":"month_price",
          "trade_no":"2026121710000001","callback_no":null,"total_amount":2990,"surplus_order_ids":null,"status":0,
          "commission_status":0,"commission_balance":0,"paid_at":null,"created_at":1765950000,
          "updated_at":1765950000,"plan":)" + std::string(panel_plan) + "}"));
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->id, std::nullopt);
  EXPECT_EQ(order->trade_no, "2026121710000001");
  ASSERT_TRUE(order->plan);
  // The nested plan is the same text as the one read at the top, so it must give an equal record.
  // This holds the nested reader to the same conversions as read_plan, flags and digit strings
  // included.
  EXPECT_EQ(*order->plan, *plan);
  EXPECT_EQ(order->try_out_plan_id, std::nullopt);
}

// An optional price that cannot be read becomes empty and never refuses the plan. A sign in front
// is taken, but a space, a decimal point or an empty string is not, even where the number is
// whole, as in 1990.0.
TEST(PanelRecords, PricesTakeIntegersAndDigitStringsOnly) {
  // The first member is raw JSON that is pasted into the plan, so 1990 is a number and "\"1990\""
  // is a string. 18446744073709551615 is 2^64 - 1, which is above the signed 64-bit maximum of
  // 9223372036854775807.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1990", 1990},           {"\"1990\"", 1990},          {"\"+1990\"", 1990},        {"\"19.90\"", std::nullopt},
      {"\"\"", std::nullopt},   {"\" 1990\"", std::nullopt}, {"true", std::nullopt},     {"1990.0", std::nullopt},
      {"null", std::nullopt},   {"18446744073709551615", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    const auto plan = read_plan(parse(std::string(R"({"id":1,"name":"p","month_price":)") + value + "}"));
    ASSERT_TRUE(plan) << value << ": " << plan.error();
    EXPECT_EQ(plan->month_price, expected) << value;
  }
  // A required integer beyond the signed range reads 0 and does not fail.
  const auto big = read_plan(parse(R"({"id":1,"name":"p","transfer_enable":18446744073709551615})"));
  ASSERT_TRUE(big);
  // transfer_enable is not optional, so it has no empty state to fall back on as month_price does.
  EXPECT_EQ(big->transfer_enable, 0);
}

// An integer counts as true when it is not zero, so 7 and -1 are true. Words are matched without
// regard to case in the spellings tried here, but without trimming, so " true" is false. The float
// 1.0 is false although it is not zero. A value that is no flag, such as [1], reads false and does
// not refuse the plan.
TEST(PanelRecords, FlagsTakeNumbersAndWords) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},       {"7", true},        {"-1", true},      {"\"1\"", true},   {"\"YES\"", true},
      {"\"True\"", true}, {"true", true},    {"0", false},      {"\"0\"", false},  {"\"no\"", false},
      {"1.0", false},    {"null", false},    {"\" true\"", false}, {"[1]", false},
  };
  for (const auto& [value, expected] : cases) {
    const auto plan = read_plan(parse(std::string(R"({"id":1,"name":"p","show":)") + value + "}"));
    ASSERT_TRUE(plan) << value;
    EXPECT_EQ(plan->show, expected) << value;
  }
  // A flag that is left out reads the same as null or 0.
  EXPECT_FALSE(read_plan(parse(R"({"id":1,"name":"p"})"))->show);
}

// These reads start from a parsed value, which no longer knows its place in the text, so the
// messages end without a line and column. Reading straight from text adds them.
TEST(PanelRecords, RefusalsAreWordedAsTheReaderWordsThem) {
  struct Case {
    const char* what;
    std::string error;
    std::string expected;
  };
  // The error strings are computed while the table is built. Three rules are easy to miss. A
  // required text that is null is a wrong type, not a missing field. An empty object as the nested
  // plan is read as a plan and lacks its id, whereas null would mean no plan. One bad element
  // refuses the whole list, so no partial list is returned.
  const Case cases[] = {
      {"order without plan_id", error_of(read_order_detail(parse(R"({"type":1,"period":"m","trade_no":"t","total_amount":1})"))),
       "missing field `plan_id`"},
      {"order without plan_id, type and trade_no (first in table order)",
       error_of(read_order_detail(parse(R"({"period":"m","total_amount":1})"))), "missing field `plan_id`"},
      {"order without total_amount", error_of(read_order_detail(parse(R"({"plan_id":1,"type":1,"period":"m","trade_no":"t"})"))),
       "missing field `total_amount`"},
      {"payment method without payment", error_of(read_payment_method(parse(R"({"id":1,"name":"n"})"))),
       "missing field `payment`"},
      {"plan without name", error_of(read_plan(parse(R"({"id":1})"))), "missing field `name`"},
      {"icon a number", error_of(read_payment_method(parse(R"({"id":1,"name":"n","payment":"p","icon":5})"))),
       "invalid type: integer `5`, expected a string"},
      {"period a number", error_of(read_order_detail(parse(R"({"plan_id":1,"type":1,"period":30,"trade_no":"t","total_amount":1})"))),
       "invalid type: integer `30`, expected a string"},
      {"name null", error_of(read_plan(parse(R"({"id":1,"name":null})"))), "invalid type: null, expected a string"},
      {"nested plan empty", error_of(read_order_detail(parse(R"({"plan_id":1,"type":1,"period":"m","trade_no":"t","total_amount":1,"plan":{}})"))),
       "missing field `id`"},
      {"nested plan a string", error_of(read_order_detail(parse(R"({"plan_id":1,"type":1,"period":"m","trade_no":"t","total_amount":1,"plan":"x"})"))),
       "invalid type: string \"x\", expected struct Plan"},
      {"order null", error_of(read_order_detail(parse("null"))), "invalid type: null, expected struct OrderDetail"},
      {"plan a number", error_of(read_plan(parse("5"))), "invalid type: integer `5`, expected struct Plan"},
      {"method a text", error_of(read_payment_method(parse("\"m\""))), "invalid type: string \"m\", expected struct PaymentMethod"},
      {"row a flag", error_of(read_traffic_log(parse("true"))), "invalid type: boolean `true`, expected struct TrafficLog"},
      {"row an array", error_of(read_traffic_log(parse("[1,2]"))), "invalid type: sequence, expected struct TrafficLog"},
      {"both names of record_at", error_of(read_traffic_log(parse(R"({"log_at":1,"record_at":2})"))),
       "duplicate field `record_at`"},
      // From the panel the alphabetically first key is met first, whatever order it was written in.
      {"two faults", error_of(read_order_detail(parse(R"({"plan_id":1,"type":1,"trade_no":"t","total_amount":1,"period":6,"callback_no":5})"))),
       "invalid type: integer `5`, expected a string"},
      {"list null", error_of(read_panel_list<Plan>(parse("null"))), "invalid type: null, expected a sequence"},
      {"list an object", error_of(read_panel_list<PaymentMethod>(parse(R"({"id":1})"))), "invalid type: map, expected a sequence"},
      {"one bad element", error_of(read_panel_list<Plan>(parse(R"([{"id":1,"name":"a"},{"id":2}])"))), "missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
}

// Required here means that the key must be present, not that its value must be usable. A required
// integer accepts a digit string, and null gives 0. Keys the record does not know are skipped
// whatever they hold, nested objects and lists included.
TEST(PanelRecords, ToleratedFieldsAndDefaults) {
  const auto order = read_order_detail(parse(
      R"({"plan_id":"12","type":"1","period":"month_price","trade_no":"t","total_amount":null,"callback_no":null,
          "plan":null,"extra":{"deep":[1,{"x":null}]},"more":[],"also":null})"));
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->plan_id, 12);
  EXPECT_EQ(order->type, 1);
  EXPECT_EQ(order->total_amount, 0);  // present as null: the reader's 0, no failure
  EXPECT_EQ(order->callback_no, std::nullopt);
  // A null plan means no plan. Only an object is read further, and only then do the plan's own
  // required keys matter.
  EXPECT_EQ(order->plan, std::nullopt);
  const auto null_plan_id = read_order_detail(parse(R"({"plan_id":null,"type":1,"period":"m","trade_no":"t","total_amount":1})"));
  ASSERT_TRUE(null_plan_id);
  // Compare the table of refusals: leaving plan_id out fails, while sending it as null passes and
  // gives 0.
  EXPECT_EQ(null_plan_id->plan_id, 0);

  const auto row = read_traffic_log(parse("{}"));
  ASSERT_TRUE(row);
  // A traffic row has no required key, so an empty object is a valid row equal to a default one.
  EXPECT_EQ(*row, TrafficLog{});
  const auto older = read_traffic_log(parse(R"({"log_at":42})"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->record_at, 42);
  // log_at is understood only when reading: the writer uses record_at. Optional fields without a
  // value are written as null and plain integers as 0, so no key drops out.
  EXPECT_EQ(json_to_text(panel_record_json(*older)),
            R"({"id":null,"user_id":0,"u":0,"d":0,"node_id":null,"rate":null,"server_rate":null,"record_at":42,"created_at":0,"updated_at":0})");

  // One fee is followed both ways: the raw JSON put in, the value read from it, and the text the
  // writer makes of that value.
  struct FeeCase {
    const char* value;
    std::optional<double> read;
    const char* written;
  };
  // An integer 3 widens to 3.0 and is written with its ".0", so it stays a float in the text. A
  // string that is no number reads as empty and is written as null, so the original "abc" is not
  // kept.
  for (const auto& c : {FeeCase{"3", 3.0, "3.0"}, FeeCase{"\"2.5\"", 2.5, "2.5"}, FeeCase{"\"abc\"", std::nullopt, "null"},
                        FeeCase{"\"\"", std::nullopt, "null"}, FeeCase{"0.1", 0.1, "0.1"}}) {
    const auto method = read_payment_method(
        parse(std::string(R"({"id":1,"name":"n","payment":"p","handling_fee_percent":)") + c.value + "}"));
    ASSERT_TRUE(method) << c.value;
    EXPECT_EQ(method->handling_fee_percent, c.read) << c.value;
    const auto written = json_to_text(panel_record_json(*method));
    // The comma after the value makes the match cover the whole number: without it 0.1 would also
    // be found in 0.15. It works because another key follows this one in the output.
    EXPECT_NE(written.find(std::string(R"("handling_fee_percent":)") + c.written + ","), std::string::npos) << written;
  }

  struct IdsCase {
    const char* value;
    std::optional<std::vector<std::int64_t>> read;
    const char* written;
  };
  // The elements are judged one by one. In the first case 1, "2" and "-4" are kept as 1, 2 and -4,
  // while "x", 3.5 and null are dropped. An empty list reads as no list, yet a list whose elements
  // were all dropped reads as an empty one and is written as [].
  for (const auto& c : {IdsCase{R"([1,"2","x",3.5,null,"-4"])", std::vector<std::int64_t>{1, 2, -4}, "[1,2,-4]"},
                        IdsCase{"[]", std::nullopt, "null"}, IdsCase{R"("1,2")", std::nullopt, "null"},
                        IdsCase{R"(["x"])", std::vector<std::int64_t>{}, "[]"}}) {
    const auto read = read_order_detail(parse(
        std::string(R"({"plan_id":1,"type":1,"period":"m","trade_no":"t","total_amount":1,"surplus_order_ids":)") +
        c.value + "}"));
    ASSERT_TRUE(read) << c.value;
    EXPECT_EQ(read->surplus_order_ids, c.read) << c.value;
    const auto written = serialize_order_detail(*read);
    EXPECT_NE(written.find(std::string(R"("surplus_order_ids":)") + c.written + ","), std::string::npos) << written;
  }
}

// The whole text is compared, so moving, renaming or omitting a key in the writer fails here.
// Flags go out as true and false, not as the 0 and 1 the panel sends.
TEST(PanelRecords, WritersKeepDeclarationOrderAndEveryKey) {
  Plan plan;
  plan.id = 1;
  plan.name = "基础";
  plan.show = true;
  EXPECT_EQ(serialize_panel_list(std::vector<Plan>{plan}),
            R"([{"id":1,"group_id":0,"transfer_enable":0,"name":"基础","show":true,"sort":null,"renew":false,)"
            R"("content":null,"month_price":null,"quarter_price":null,"half_year_price":null,"year_price":null,)"
            R"("two_year_price":null,"three_year_price":null,"onetime_price":null,"reset_price":null,)"
            R"("reset_traffic_method":null,"device_limit":null,"speed_limit":null,"capacity_limit":null,)"
            R"("created_at":0,"updated_at":0}])");
  // No records still make a list, not null, because the list reader refuses null.
  EXPECT_EQ(serialize_panel_list(std::vector<PaymentMethod>{}), "[]");

  OrderDetail order;
  order.plan_id = 1;
  // The quote inside the number checks that text is escaped when it is written.
  order.trade_no = "t\"1";
  order.period = "month_price";
  const auto text = serialize_order_detail(order);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the text. The plain json type sorts them by name,
  // which would hide the order that is being checked.
  const auto written = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "invite_user_id", "user_id", "plan_id", "coupon_id", "payment_id", "type", "period",
                      "trade_no", "callback_no", "total_amount", "handling_amount", "discount_amount", "surplus_amount",
                      "refund_amount", "balance_amount", "surplus_order_ids", "status", "commission_status",
                      "commission_balance", "actual_commission_balance", "paid_at", "created_at", "updated_at", "plan",
                      "try_out_plan_id"}));
  EXPECT_NE(text.find(R"("trade_no":"t\"1")"), std::string::npos);

  TrafficLog row;
  // JSON has no form for NaN, so it must go out as null: printing it as it is would make the text
  // unparsable.
  row.rate = std::numeric_limits<double>::quiet_NaN();
  row.server_rate = 2.0;
  const auto row_text = serialize_panel_list(std::vector<TrafficLog>{row});
  EXPECT_NE(row_text.find(R"("rate":null,"server_rate":2.0,)"), std::string::npos) << row_text;
}

// Every field of the filled plan and order gets a value, and neighbouring prices and amounts
// differ, so two fields swapped between writer and reader show up as unequal records.
TEST(PanelRecords, WrittenTextReadsBackAsTheSameRecords) {
  Plan plan;
  plan.id = -3;
  plan.group_id = 2;
  // This and the minimum in capacity_limit are the ends of the signed 64-bit range. A detour
  // through double would round the maximum, since a double holds whole numbers exactly only up to
  // 2^53.
  plan.transfer_enable = std::numeric_limits<std::int64_t>::max();
  plan.name = "年付 \"特惠\"\n";
  plan.show = true;
  // Zero in an optional field is a value of its own. It must come back as 0 and not as empty, here
  // and in reset_traffic_method and try_out_plan_id.
  plan.sort = 0;
  plan.renew = true;
  plan.content = "<p>内容</p>";
  plan.month_price = 1;
  plan.quarter_price = 2;
  plan.half_year_price = 3;
  plan.year_price = 4;
  plan.two_year_price = 5;
  plan.three_year_price = 6;
  plan.onetime_price = 7;
  plan.reset_price = 8;
  plan.reset_traffic_method = 0;
  plan.device_limit = 3;
  plan.speed_limit = 100;
  plan.capacity_limit = std::numeric_limits<std::int64_t>::min();
  plan.created_at = 1;
  plan.updated_at = 2;

  OrderDetail order;
  order.id = 9;
  order.invite_user_id = 4;
  order.user_id = 5;
  order.plan_id = -3;
  order.coupon_id = 6;
  order.payment_id = 7;
  order.type = 2;
  order.period = "year_price";
  order.trade_no = "2026121700000009";
  order.callback_no = "cb";
  order.total_amount = 29990;
  order.handling_amount = 1;
  order.discount_amount = 2;
  order.surplus_amount = 3;
  order.refund_amount = 4;
  order.balance_amount = 5;
  // The list has to hold something, because an empty one does not survive the round trip, as the
  // end of this test shows.
  order.surplus_order_ids = std::vector<std::int64_t>{3, -1};
  order.status = 3;
  order.commission_status = 2;
  order.commission_balance = 100;
  order.actual_commission_balance = 90;
  order.paid_at = 1765950001;
  order.created_at = 1765950000;
  order.updated_at = 1765950002;
  order.plan = plan;
  order.try_out_plan_id = 0;
  // This order sets only the fields whose keys the reader requires. Its optional fields are
  // written as null and must come back empty.
  const OrderDetail bare{.plan_id = 1, .type = 1, .period = "m", .trade_no = "t", .total_amount = 0};

  // The fee of 1e-7 checks that a very small number is written with enough precision to give the
  // same double again.
  const PaymentMethod method{.id = 1, .name = "n", .payment = "p", .icon = "https://x/i.png",
                             .handling_fee_percent = 1e-7, .handling_fee_fixed = 0, .sort = 1, .enable = true};
  const TrafficLog row{.id = 1, .user_id = 2, .u = 3, .d = 4, .node_id = 5, .rate = 1.0, .server_rate = 0.5,
                       .record_at = 6, .created_at = 7, .updated_at = 8};

  // Each list pairs a filled record with an almost empty one. The empty ones can be read back
  // because the writers put out every key, so the required ones are present even with default
  // values.
  const std::vector<Plan> plans{plan, Plan{.name = ""}};
  const std::vector<OrderDetail> orders{order, bare};
  const std::vector<PaymentMethod> methods{method, PaymentMethod{}};
  const std::vector<TrafficLog> rows{row, TrafficLog{}};
  EXPECT_EQ(read_panel_list_text<Plan>(serialize_panel_list(plans)), plans);
  EXPECT_EQ(read_panel_list_text<OrderDetail>(serialize_panel_list(orders)), orders);
  EXPECT_EQ(read_panel_list_text<PaymentMethod>(serialize_panel_list(methods)), methods);
  EXPECT_EQ(read_panel_list_text<TrafficLog>(serialize_panel_list(rows)), rows);
  EXPECT_EQ(read_panel_record_text<OrderDetail>(serialize_order_detail(order)), order);
  // The same text parsed as a value reads the same.
  EXPECT_EQ(read_panel_list<OrderDetail>(parse(serialize_panel_list(orders))), orders);

  // The two exceptions: an empty list of order numbers and a float that was no number.
  OrderDetail empty_ids = bare;
  empty_ids.surplus_order_ids = std::vector<std::int64_t>{};
  // The list is written as [], and the reader takes [] as no list, so the field comes back empty
  // instead of holding zero elements.
  EXPECT_EQ(read_panel_record_text<OrderDetail>(serialize_order_detail(empty_ids))->surplus_order_ids, std::nullopt);
  // Infinity has no JSON number either, so it is lost on the way just like NaN.
  const TrafficLog infinite{.rate = std::numeric_limits<double>::infinity()};
  EXPECT_EQ(read_panel_list_text<TrafficLog>(serialize_panel_list(std::vector<TrafficLog>{infinite}))->front().rate,
            std::nullopt);
}

TEST(PanelRecords, TheCachedTextIsReadAsWrittenWithPositions) {
  struct Case {
    const char* what;
    std::string error;
    std::string expected;
  };
  // The column tells how far reading had come when the fault was certain. In the first case column
  // 64 is the digit 6. A missing name is known only at the closing brace, column 9. A repeated key
  // is caught at its own closing quote, column 24, before its value is read. A list of the wrong
  // type is refused at column 0, before anything is consumed.
  const Case cases[] = {
      // In text the first fault written is the one met.
      {"two faults", error_of(read_panel_record_text<OrderDetail>(
                         R"({"plan_id":1,"type":1,"trade_no":"t","total_amount":1,"period":6,"callback_no":5})")),
       "invalid type: integer `6`, expected a string at line 1 column 64"},
      {"missing", error_of(read_panel_list_text<Plan>(R"([{"id":1}])")), "missing field `name` at line 1 column 9"},
      {"repeated key", error_of(read_panel_list_text<Plan>(R"([{"id":1,"name":"a","id":2}])")),
       "duplicate field `id` at line 1 column 24"},
      {"both names of record_at", error_of(read_panel_list_text<TrafficLog>(R"([{"record_at":1,"log_at":2}])")),
       "duplicate field `record_at` at line 1 column 24"},
      {"null element", error_of(read_panel_list_text<OrderDetail>("[null]")),
       "invalid type: null, expected struct OrderDetail at line 1 column 5"},
      {"not a list", error_of(read_panel_list_text<TrafficLog>("{}")), "invalid type: map, expected a sequence at line 1 column 0"},
      {"not JSON", error_of(read_panel_list_text<TrafficLog>("")), "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;

  // Whole numbers written with ".0" by another writer: integers and flags do not take them.
  const auto plan = read_panel_record_text<Plan>(R"({"id":1.0,"name":"p","show":1.0,"month_price":1990.0,"created_at":5})");
  ASSERT_TRUE(plan) << plan.error();
  // The key id is present, so it is not reported as missing, and the float it holds gives 0. The
  // optional price becomes empty instead.
  EXPECT_EQ(plan->id, 0);
  EXPECT_FALSE(plan->show);
  EXPECT_EQ(plan->month_price, std::nullopt);
  const auto row = read_panel_record_text<TrafficLog>(R"({"rate":1.0,"server_rate":2,"u":3.0})");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rate, 1.0);
  // The conversion works in one direction only: a float field takes the integer 2 as 2.0, but the
  // integer field u does not take 3.0 and reads 0.
  EXPECT_EQ(row->server_rate, 2.0);
  EXPECT_EQ(row->u, 0);
}

}  // namespace
}  // namespace pelio
