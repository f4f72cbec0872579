// The run's compact list of headers must hand back exactly the records put in, whatever their
// values, set the fields the run sets in place, and give back the texts of the headers it drops.

#include "engine/ingest/header_list.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "engine/ingest/ingest_testing.h"
#include "gtest/gtest.h"

namespace orderloader::ingest {
namespace {

using testutil::Text;
using testutil::Texts;

model::ExtractorVexo header(int64_t order, std::string file, std::string name, absl::Time t) {
  model::ExtractorVexo h;
  h.File_name = std::move(file);
  h.Order_vexo_id = order;
  h.Motorist_code = "TA01";
  h.Courier_code = "TA02";
  h.Kecamatan = "Menteng";
  h.Customer_code = absl::StrCat("ST", order);
  h.Customer_name = std::move(name);
  h.Order_date = t;
  h.Delivery_date = t + absl::Hours(24);
  h.Total_order = INT64_MIN + order;
  h.Status_cancel = "no";
  h.Is_processed = "no";
  h.Created_at = t + absl::Nanoseconds(1);
  return h;
}

TEST(HeaderListTest, GivesBackEveryRecordAsPutIn) {
  const absl::Time epoch = absl::UnixEpoch();
  struct Case {
    const char* what;
    model::ExtractorVexo header;
  };
  model::ExtractorVexo full = header(7, "a.csv", "Toko", absl::FromUnixNanos(1734700000123456789));
  full.Id = 99;
  full.Nomor_nota = "VEXO/20241220/12";
  // The fields no order file sets, kept aside.
  full.Distributor_code = "D1";
  full.Start_executed = absl::FromUnixMicros(-1);  // just before the epoch
  full.End_executed = epoch;
  full.Reason_cancel = "why";
  full.Updated_at = epoch + absl::Seconds(3);
  full.Updated_by = "me";
  model::ExtractorVexo empty;  // zero times, empty texts
  // Texts whose lengths take more than one byte to write, one of them over a block.
  model::ExtractorVexo wide = header(8, "b.csv", std::string(3 << 20, 'w'), epoch);
  wide.Kecamatan = std::string(200, 'k');
  const std::vector<Case> cases = {
      {"every field set, nanoseconds and a time before the epoch", full},
      {"an empty record with the zero time", empty},
      {"texts longer than a block of text", wide},
      {"the largest numbers, a file named again after another",
       header(INT64_MAX, "a.csv", std::string("\xff\x00z", 3), epoch)},
  };
  HeaderList list;
  for (const Case& c : cases) list.push_back(c.header);
  ASSERT_EQ(list.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const model::ExtractorVexo& want = cases[i].header;
    EXPECT_EQ(Text(list[i]), Text(want));
    EXPECT_EQ(list.idOf(i), want.Id);
    EXPECT_EQ(list.orderOf(i), want.Order_vexo_id);
    EXPECT_EQ(list.totalOf(i), want.Total_order);
    EXPECT_EQ(list.deliveryDateOf(i), want.Delivery_date);
    EXPECT_EQ(list.fileNameOf(i), want.File_name);
    EXPECT_EQ(list.courierCodeOf(i), want.Courier_code);
    EXPECT_EQ(list.customerCodeOf(i), want.Customer_code);
    EXPECT_EQ(list.noteOf(i), want.Nomor_nota);
  }
  // A copy is a list of its own.
  HeaderList copy = list;
  list.clear();
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(copy.size(), cases.size());
  EXPECT_EQ(Text(copy[2]), Text(wide));
  copy.push_back(header(9, "c.csv", "after", epoch));
  EXPECT_EQ(copy[4].Customer_name, "after");
}

TEST(HeaderListTest, FieldsSetInPlace) {
  const absl::Time t = absl::FromUnixSeconds(1700000000);
  HeaderList list;
  std::vector<model::ExtractorVexo> want;
  for (int64_t i = 0; i < 3; ++i) {
    want.push_back(header(i, "a.csv", "Toko", t));
    list.push_back(want.back());
  }
  for (size_t i = 0; i < want.size(); ++i) {
    want[i].Id = 100 + i;
    list.setId(i, 100 + i);
    want[i].Total_order = 5 * static_cast<int64_t>(i);
    list.setTotal(i, 5 * static_cast<int64_t>(i));
    want[i].Nomor_nota = absl::StrCat("VEXO/20231114/", i + 1);
    list.setNote(i, want[i].Nomor_nota);
  }
  EXPECT_EQ(Texts(list), Texts(want));
  // Numbered again: the notes replaced, one of them empty.
  list.setNote(1, "VEXO/20231114/9");
  want[1].Nomor_nota = "VEXO/20231114/9";
  EXPECT_EQ(Texts(list), Texts(want));
  list.clearNotes();
  list.setNote(2, "VEXO/20231114/1");
  for (model::ExtractorVexo& h : want) h.Nomor_nota.clear();
  want[2].Nomor_nota = "VEXO/20231114/1";
  EXPECT_EQ(Texts(list), Texts(want));
  // Numbered notes are held as their counter and read as the note of the delivery date.
  list.numberNote(0, 12);
  list.numberNote(2, -4);  // after a stored note whose counter is negative
  want[0].Nomor_nota = "VEXO/20231115/12";
  want[2].Nomor_nota = "VEXO/20231115/-4";
  EXPECT_EQ(Texts(list), Texts(want));
  EXPECT_EQ(list.noteOf(1), "");
}

TEST(HeaderListTest, TruncateAndEraseKeepTheRestInOrder) {
  const absl::Time t = absl::FromUnixSeconds(1700000000);
  HeaderList list;
  std::vector<model::ExtractorVexo> want;
  for (int64_t i = 0; i < 2000; ++i) {
    // Long enough that the texts fill several blocks.
    want.push_back(header(i % 7 + 7 * (i / 700), absl::StrCat("f", i / 500, ".csv"),
                          absl::StrCat("store-", i, std::string(900, 'x')), t));
    list.push_back(want.back());
  }
  // A file taken back: its headers and their texts go, and what comes next is stored after the
  // rest.
  list.truncate(1500);
  want.resize(1500);
  want.push_back(header(5, "next.csv", "next file", t));
  list.push_back(want.back());
  EXPECT_EQ(Texts(list), Texts(want));

  list.eraseOrders([](int64_t order) { return order == 3 || order == 5; });
  std::erase_if(want, [](const model::ExtractorVexo& h) {
    return h.Order_vexo_id == 3 || h.Order_vexo_id == 5;
  });
  EXPECT_EQ(Texts(list), Texts(want));

  list.truncate(0);
  EXPECT_TRUE(list.empty());
  list.push_back(header(1, "a.csv", "again", t));
  EXPECT_EQ(list[0].Customer_name, "again");
}

}  // namespace
}  // namespace orderloader::ingest
