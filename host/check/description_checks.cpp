// Description: the record GetDescription fills has terminated texts, counts
// within capacity, usable choice tables, and no byte written that is not the
// module's to write.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "host/check/checks.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

// Bytes on either side of the record, to catch writes before or after it.
constexpr size_t kGuardBytes = 256;
// Two fills, so that a byte the module writes cannot pass by equalling the fill.
constexpr unsigned char kFills[] = {0xA5, 0x5A};

// A description record pre-filled with a pattern, between two guard zones.
class GuardedRecord {
 public:
  // The buffer is a single run of guard, record and guard, all holding `fill`. Since the guards
  // belong to the same allocation as the record, a write up to 256 bytes outside the record lands
  // in memory the vector owns and can be found by scanning bytes().
  explicit GuardedRecord(unsigned char fill)
      : bytes_(kGuardBytes + sizeof(CameraDescription) + kGuardBytes, fill), fill_(fill) {}
  CameraDescription* record() noexcept {
    // The record starts right behind the leading guard, so index i of the buffer is offset i - 256
    // of the record. The pointer leads into bytes_ and must not be used once this object is gone.
    return reinterpret_cast<CameraDescription*>(bytes_.data() + kGuardBytes);
  }
  const std::vector<unsigned char>& bytes() const noexcept { return bytes_; }
  unsigned char fill() const noexcept { return fill_; }

 private:
  std::vector<unsigned char> bytes_;
  unsigned char fill_;
};

// GetDescription on one object wherever a host asks for it: fresh, again,
// while open and after Close, each time into a record pre-filled with `fill`.
template <typename Visit>
void EachDescription(Probe& probe, unsigned char fill, Visit&& visit) {
  // One module and one camera serve all four rounds, because the rounds differ in nothing but the
  // state the object has reached by then.
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  ConnectValues values;
  const char* const whens[] = {"on a fresh object", "asked again", "after Open", "after Close"};
  for (int i = 0; i < 4; ++i) {
    // Open and Close come before the request of their round, so that the request meets the new
    // state. Open needs the connect values taken from the record of round 0, so the fresh object
    // has to be asked first.
    if (i == 2) camera.OpenOrFail(values);
    if (i == 3) camera.Close();
    probe.Step(Str("GetDescription ", whens[i], " into a record filled with 0x", std::hex, int{fill}));
    // Each round gets a new record. A reused one would still hold the previous answer instead of
    // the fill, and a text or count the module failed to write again would go unnoticed.
    GuardedRecord g(fill);
    camera.GetDescription(g.record());
    if (i == 0) values = TablesOf(*g.record()).FirstConnectChoices();
    visit(std::string(whens[i]), g);
  }
}

// A declared count as far as the record holds it.
int32_t Clamp(int32_t count, int32_t capacity) { return std::clamp(count, 0, capacity); }

// Walks every text field in use, within the counts as clamped to capacity.
template <typename Visit>
void ForEachText(const CameraDescription& r, Visit&& visit) {
  visit("cameraName", r.cameraName, sizeof r.cameraName);
  visit("modelName", r.modelName, sizeof r.modelName);
  visit("aboutText", r.aboutText, sizeof r.aboutText);
  // The counts come from the record under test and may be nonsense: with a capacity of 8, a count
  // of -3 is walked as 0 and one of 1000 as 8. This keeps the walk inside the tables for callers
  // that have not checked the counts, and the choice counts need it as much as the option counts.
  auto options = [&](const char* table, const CameraOption* list, int32_t count, int32_t capacity) {
    for (int32_t i = 0; i < Clamp(count, capacity); ++i) {
      const CameraOption& o = list[i];
      visit(Str(table, "[", i, "].name"), o.name, sizeof o.name);
      for (int32_t j = 0; j < Clamp(o.choiceCount, kMaxOptionChoices); ++j) {
        visit(Str(table, "[", i, "].choices[", j, "].label"), o.choices[j].label, sizeof o.choices[j].label);
      }
    }
  };
  options("connectOptions", r.connectOptions, r.connectOptionCount, kMaxConnectOptions);
  options("runOptions", r.runOptions, r.runOptionCount, kMaxRunOptions);
}

// TextLength giving the full width means that no terminator was found in the field. The non-zero
// fill matters here: in a zeroed record, a text whose terminator was never written would still
// look finished.
std::string TextsTerminated(Probe& probe) {
  std::string summary;
  EachDescription(probe, kFills[0], [&](const std::string& when, GuardedRecord& g) {
    const CameraDescription& r = *g.record();
    int texts = 0;
    ForEachText(r, [&](const std::string& field, const char* text, size_t width) {
      if (TextLength(text, width) == width) {
        probe.Fail(Str(field, " is not terminated within its ", width, " bytes (", when, ")"));
      }
      ++texts;
    });
    // Each round overwrites the summary, so the one returned describes the record read after
    // Close.
    summary = Str(texts, " texts terminated within their fields; camera \"", FieldText(r.cameraName, sizeof r.cameraName),
                  "\", model \"", FieldText(r.modelName, sizeof r.modelName), "\"");
  });
  return summary + "; fresh, again, open and closed";
}

// The loops below run to the declared counts, not to clamped ones, so both counts are tested first
// and the code relies on probe.Fail not returning. Without that, a count of 1000 would index past
// the table.
void CheckOptionTable(Probe& probe, const char* table, const CameraOption* list, int32_t count,
                      int32_t capacity, bool allValues16) {
  if (count < 0 || count > capacity) {
    probe.Fail(Str(table, " count is ", count, "; the record holds 0 to ", capacity));
  }
  for (int32_t i = 0; i < count; ++i) {
    const CameraOption& o = list[i];
    const std::string name = Str(table, "[", i, "] \"", FieldText(o.name, sizeof o.name), "\"");
    if (o.choiceCount < 1 || o.choiceCount > kMaxOptionChoices) {
      probe.Fail(Str(name, " has ", o.choiceCount, " choices; an option has 1 to ", kMaxOptionChoices));
    }
    // The set is new for each option: two options may both offer a label such as "Off", but one
    // option may not offer it twice.
    std::set<std::string> labels;
    for (int32_t j = 0; j < o.choiceCount; ++j) {
      const OptionChoice& c = o.choices[j];
      const std::string label = FieldText(c.label, sizeof c.label);
      // The header asks for uniquely labelled choices: a user could not tell them apart.
      if (!labels.insert(label).second) probe.Fail(Str(name, " has the label \"", label, "\" twice"));
      // ConnectOptionValues and RunOptionValues carry these values in 16 bits.
      if ((allValues16 || i == 0) && (c.value < INT16_MIN || c.value > INT16_MAX)) {
        probe.Fail(Str(name, " choice \"", label, "\" has the value ", c.value,
                       ", which its 16-bit slot in the values record cannot carry"));
      }
    }
  }
}

std::string CountsWithinCapacity(Probe& probe) {
  std::string summary;
  EachDescription(probe, kFills[0], [&](const std::string& when, GuardedRecord& g) {
    const CameraDescription& r = *g.record();
    const std::string connect = "connectOptions (" + when + ")";
    const std::string run = "runOptions (" + when + ")";
    // The last argument decides how far the 16-bit rule reaches: for connect options it covers the
    // first entry alone, for run options every entry. Under it a value of 32767 passes and 32768
    // fails.
    CheckOptionTable(probe, connect.c_str(), r.connectOptions, r.connectOptionCount, kMaxConnectOptions, false);
    CheckOptionTable(probe, run.c_str(), r.runOptions, r.runOptionCount, kMaxRunOptions, true);
    summary = Str(r.connectOptionCount, " connect and ", r.runOptionCount,
                  " run options, each with 1 to 16 uniquely labelled choices");
  });
  return summary + "; fresh, again, open and closed";
}

// Which bytes of the record the module may write, given what it declared.
class Ownership {
 public:
  // Starts with nothing owned, then marks what the filled record itself declares. A text owns its
  // characters and its terminator, so "CCD" owns 4 bytes and the rest of the field must keep the
  // fill. An unterminated text owns its full width and no more, as one byte extra would lie
  // outside the field.
  explicit Ownership(const CameraDescription& r) : base_(reinterpret_cast<const char*>(&r)), owned_(sizeof r) {
    ForEachText(r, [&](const std::string&, const char* text, size_t width) {
      Mark(text, TextLength(text, width) + (TextLength(text, width) < width ? 1 : 0));
    });
    // Reserved fields and counts are owned whatever they hold, so a module may write them or leave
    // them alone.
    Mark(&r.reserved0, sizeof r.reserved0);
    Mark(&r.connectOptionCount, sizeof r.connectOptionCount);
    Mark(&r.reserved1, sizeof r.reserved1);
    Mark(&r.runOptionCount, sizeof r.runOptionCount);
    MarkTable(r.connectOptions, r.connectOptionCount, kMaxConnectOptions);
    MarkTable(r.runOptions, r.runOptionCount, kMaxRunOptions);
  }
  // The offset counts from the start of the record and must be below its size, as the vector does
  // not check the index.
  bool owned(size_t offset) const { return owned_[offset]; }

 private:
  void Mark(const void* field, size_t n) {
    // The field must lie inside the record given to the constructor, because its distance from
    // base_ is the index into owned_.
    const size_t at = static_cast<size_t>(static_cast<const char*>(field) - base_);
    for (size_t i = 0; i < n; ++i) owned_[at + i] = true;
  }
  // Names and labels are already marked through ForEachText, which leaves the numbers. Options
  // past the count and choices past their option's choiceCount stay unowned as a whole.
  void MarkTable(const CameraOption* list, int32_t count, int32_t capacity) {
    for (int32_t i = 0; i < Clamp(count, capacity); ++i) {
      Mark(&list[i].choiceCount, sizeof list[i].choiceCount);
      for (int32_t j = 0; j < Clamp(list[i].choiceCount, kMaxOptionChoices); ++j) {
        Mark(&list[i].choices[j].value, sizeof list[i].choices[j].value);
      }
    }
  }

  const char* base_;
  std::vector<bool> owned_;
};

// Takes an offset from the start of the table, not of the record. Division gives the entry and the
// remainder the place in it: if an option took 1000 bytes, offset 2010 would be byte 10 of entry
// 2. The tests go by rising offset, each relying on the earlier ones having returned.
std::string OptionField(const char* table, size_t at) {
  const size_t i = at / sizeof(CameraOption);
  const size_t in = at % sizeof(CameraOption);
  const std::string option = Str(table, "[", i, "]");
  if (in < offsetof(CameraOption, choiceCount)) return Str(option, ".name[", in, "]");
  if (in < offsetof(CameraOption, choices)) return option + ".choiceCount";
  const size_t c = (in - offsetof(CameraOption, choices)) / sizeof(OptionChoice);
  const size_t inChoice = (in - offsetof(CameraOption, choices)) % sizeof(OptionChoice);
  if (inChoice < offsetof(OptionChoice, value)) return Str(option, ".choices[", c, "].label[", inChoice, "]");
  return Str(option, ".choices[", c, "].value");
}

// The field a byte offset of the record falls in, for the report.
std::string FieldAt(size_t offset) {
  auto within = [&](size_t field, size_t width) { return offset >= field && offset < field + width; };
  using D = CameraDescription;
  if (within(offsetof(D, cameraName), kCameraNameSize)) return Str("cameraName[", offset, "]");
  if (within(offsetof(D, modelName), kModelNameSize)) return Str("modelName[", offset - offsetof(D, modelName), "]");
  if (within(offsetof(D, aboutText), kAboutTextSize)) return Str("aboutText[", offset - offsetof(D, aboutText), "]");
  if (within(offsetof(D, connectOptions), sizeof(D::connectOptions))) {
    return OptionField("connectOptions", offset - offsetof(D, connectOptions));
  }
  if (within(offsetof(D, runOptions), sizeof(D::runOptions))) {
    return OptionField("runOptions", offset - offsetof(D, runOptions));
  }
  // Reached for bytes outside the texts and the two tables; the number is the offset from the
  // start of the record.
  return Str("byte ", offset);
}

std::string UnownedBytesUntouched(Probe& probe) {
  for (unsigned char fill : kFills) {
    EachDescription(probe, fill, [&](const std::string& when, GuardedRecord& g) {
      // Built anew for each record, because what the module owns depends on the texts and counts
      // it has just written.
      const Ownership ownership(*g.record());
      const std::vector<unsigned char>& bytes = g.bytes();
      size_t changed = 0;
      std::string first;
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == fill) continue;
        std::string where;
        // The guards are sorted out first, since ownership covers offsets inside the record alone.
        // Distances start at 1: index 255 is 1 byte before the record, index 0 is 256 bytes before
        // it.
        if (i < kGuardBytes) {
          where = Str(kGuardBytes - i, " bytes before the record");
        } else if (i >= kGuardBytes + sizeof(CameraDescription)) {
          where = Str(i - kGuardBytes - sizeof(CameraDescription) + 1, " bytes past the record's end");
        } else if (!ownership.owned(i - kGuardBytes)) {
          where = FieldAt(i - kGuardBytes);
        } else {
          continue;
        }
        // The scan runs upward, so the place kept is the one with the lowest address; later ones
        // are just counted.
        if (changed++ == 0) first = where;
      }
      if (changed > 0) {
        probe.Fail(Str("GetDescription ", when, " wrote ", changed, " byte", changed == 1 ? "" : "s",
                       " it does not own, first at ", first,
                       " (past a terminator, past a count, or outside the record)"));
      }
    });
  }
  return "bytes past terminators and counts keep the host's fill; fresh, again, open and closed";
}

}  // namespace

void AddDescriptionChecks(CheckList& checks) {
  const char* g = "Description";
  checks.push_back({{"description.texts", g, "every text is terminated within its field"}, TextsTerminated});
  checks.push_back({{"description.counts", g, "option counts fit the record; 1 to 16 unique choices each"},
                    CountsWithinCapacity});
  checks.push_back({{"description.untouched", g, "bytes the module does not own are left untouched"},
                    UnownedBytesUntouched});
}

}  // namespace ccdcheck
