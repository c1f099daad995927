// A generated work queue for the state reply benchmarks.
#pragma once

#include <string>
#include <utility>

#include "app/app_state.h"

namespace tarvo {

// n rows of one sheet, a tenth of them warned, and a skipped note for every
// twentieth. With accents, the file and sheet names of every row take the
// UTF-8 path.
inline void FillQueue(AppState& s, int n, bool accents = false) {
  const std::string file = accents ? "reitti 7 lukemat \xE2\x80\x93 syysk\xC3\xA4\xC3\xA4.xlsx"
                                   : "route 7 readings.xlsx";
  const std::string sheet = accents ? "Poikkeamat \xC3\xB6" : "Deviation";
  QueueContents q;
  q.rows.emplace();
  q.skipped.emplace();
  q.sheets.emplace();
  q.rows->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    WorkRow r;
    r.ID = "R" + std::to_string(i + 1);
    r.FileName = file;
    r.SheetName = sheet;
    r.ExcelRow = i + 4;
    r.Section = "DEVIATION";
    r.Service = "0123";
    r.Meter = "AB" + std::to_string(100000 + i);
    r.NewReading = std::to_string(1000 + i % 9000);
    r.Reason = "07";
    r.Month = "202503";
    r.Key = MakeRowKey(r.FileName, r.SheetName, r.ExcelRow, r.Service, r.Meter, r.Month);
    if (i % 10 == 0) r.Warning = "Cleaned reading \"1 234\" -> 1234";
    q.rows->push_back(std::move(r));
  }
  for (int i = 0; i < n / 20; ++i) {
    SkippedNote k;
    k.FileName = file;
    k.SheetName = sheet;
    k.ExcelRow = i;
    k.RawValue = "gate locked";
    k.Note = "Non-numeric text note (\"gate locked\")";
    q.skipped->push_back(k);
  }
  q.sheets->push_back(SheetProfile{file, sheet, n + 3, 14, "K", "L", "", "",
                                   "header \"New Reading\" at K3", n, n / 20, true, ""});
  s.queue.Replace([&q](QueueContents& c) { c = std::move(q); });
}

}  // namespace tarvo
