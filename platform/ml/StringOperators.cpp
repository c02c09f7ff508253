// Kernels on string tensors: StringNormalizer.

#include <algorithm>
#include <set>

#include "platform/ml/KernelSupport.h"
#include "platform/text/CaseMapping.h"

namespace platform::ml {
namespace {

// Drops stop words from a [C] or [1, C] tensor and changes case; an input left empty becomes one
// empty string.
void stringNormalizerKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  if (x.type() != ElementType::string) c.fail("needs a string tensor");
  if (!(x.rank() == 1 || (x.rank() == 2 && x.shape()[0] == 1))) c.fail(fmt::format("takes [C] or [1, C], not {}", shapeText(x.shape())));
  const std::string action = c.node.stringAttribute("case_change_action", "NONE");
  const bool caseSensitive = c.node.intAttribute("is_case_sensitive", 0) != 0;
  const std::string locale = c.node.stringAttribute("locale", "");
  if (action != "NONE" && action != "LOWER" && action != "UPPER") c.fail(fmt::format("has unknown case_change_action \"{}\"", action));
  std::set<std::string> stopwords;
  auto it = c.node.attributes.find("stopwords");
  if (it != c.node.attributes.end()) {
    for (const auto& word : it->second.strings) stopwords.insert(caseSensitive ? word : text::toLowerCase(word, locale));
  }
  // The words kept are marked first, so that the output is made at its size and each string is
  // charged as it is written; each case change is work by the bytes it reads.
  auto matchForm = [&](const std::string& word) {
    c.chargeWork(static_cast<int64_t>(word.size()) + 1);
    return caseSensitive ? word : text::toLowerCase(word, locale);
  };
  auto keep = scratchVector<bool>(x.count(), "the words kept");
  int64_t count = 0;
  for (int64_t i = 0; i < x.count(); ++i) {
    keep[static_cast<size_t>(i)] = stopwords.empty() || stopwords.count(matchForm(x.data<std::string>()[i])) == 0;
    count += keep[static_cast<size_t>(i)] ? 1 : 0;
  }
  Tensor y(ElementType::string, x.rank() == 1 ? Shape{std::max<int64_t>(count, 1)} : Shape{1, std::max<int64_t>(count, 1)});
  int64_t at = 0;
  for (int64_t i = 0; i < x.count(); ++i) {
    if (!keep[static_cast<size_t>(i)]) continue;
    const std::string& word = x.data<std::string>()[i];
    c.chargeWork(static_cast<int64_t>(word.size()) + 1);
    if (action == "LOWER") y.setString(at++, text::toLowerCase(word, locale));
    else if (action == "UPPER") y.setString(at++, text::toUpperCase(word, locale));
    else y.setString(at++, word);
  }
  c.outputs[0] = std::move(y);
}

}  // namespace

void addStringOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"StringNormalizer", {stringNormalizerKernel, false, false, nullptr, true}},
  });
}

}  // namespace platform::ml
