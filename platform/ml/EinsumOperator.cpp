// Einsum: products of any number of tensors summed over the labels the output leaves out, with
// repeated labels (diagonals), broadcast "..." dimensions and the implicit output form.

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// Labels of one term: letters as themselves, the dimensions of "..." as the numbers 0, 1, ...
// counted so that the last one of every term lines up.
using Labels = std::vector<int>;
constexpr int kLetter = 1000;

struct Term {
  std::string text;
  bool ellipsis = false;
  Labels labels;  // filled once the ellipsis width is known
};

Term parseTerm(const KernelContext& c, const std::string& text) {
  Term term;
  term.text = text;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "...") == 0) {
      if (term.ellipsis) c.fail(fmt::format("has two ellipses in '{}'", text));
      term.ellipsis = true;
      i += 2;
    } else if (!std::isalpha(static_cast<unsigned char>(text[i]))) {
      c.fail(fmt::format("has '{}' in its equation term '{}'", text[i], text));
    }
  }
  return term;
}

// Labels of `term` when its "..." covers `width` dimensions of the `ellipsisRank` broadcast ones.
Labels labelsOf(const Term& term, int64_t width, int64_t ellipsisRank) {
  Labels labels;
  for (size_t i = 0; i < term.text.size(); ++i) {
    if (term.text.compare(i, 3, "...") == 0) {
      for (int64_t j = ellipsisRank - width; j < ellipsisRank; ++j) labels.push_back(static_cast<int>(j));
      i += 2;
    } else {
      labels.push_back(kLetter + term.text[i]);
    }
  }
  return labels;
}

void einsumKernel(KernelContext& c) {
  std::string equation = c.node.stringAttribute("equation", "");
  equation.erase(std::remove(equation.begin(), equation.end(), ' '), equation.end());
  const size_t arrow = equation.find("->");
  const std::string left = equation.substr(0, arrow);
  std::vector<Term> terms;
  for (size_t begin = 0;;) {
    const size_t comma = left.find(',', begin);
    terms.push_back(parseTerm(c, left.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin)));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  if (terms.size() != c.inputCount()) c.fail(fmt::format("has {} terms for {} inputs", terms.size(), c.inputCount()));
  const ElementType type = c.input(0).type();
  int64_t ellipsisRank = 0;
  std::vector<int64_t> widths;
  for (size_t k = 0; k < terms.size(); ++k) {
    const Tensor& t = c.input(k);
    if (t.type() != type) c.fail("mixes element types");
    const int64_t letters = static_cast<int64_t>(std::count_if(terms[k].text.begin(), terms[k].text.end(), [](char ch) { return ch != '.'; }));
    const int64_t width = t.rank() - letters;
    if (width < 0 || (width > 0 && !terms[k].ellipsis)) {
      c.fail(fmt::format("has term '{}' for an input of shape {}", terms[k].text, shapeText(t.shape())));
    }
    widths.push_back(width);
    ellipsisRank = std::max(ellipsisRank, width);
  }
  std::map<int, int64_t> sizes;
  std::map<int, int> uses;
  for (size_t k = 0; k < terms.size(); ++k) {
    terms[k].labels = labelsOf(terms[k], widths[k], ellipsisRank);
    for (size_t d = 0; d < terms[k].labels.size(); ++d) {
      const int label = terms[k].labels[d];
      const int64_t size = c.input(k).shape()[d];
      auto [it, inserted] = sizes.emplace(label, size);
      if (!inserted && it->second != size) {
        // Broadcast "..." dimensions may be 1 on one side.
        if (label < kLetter && (it->second == 1 || size == 1)) {
          it->second = std::max(it->second, size);
        } else {
          c.fail(fmt::format("has label '{}' of sizes {} and {}", label >= kLetter ? std::string(1, static_cast<char>(label - kLetter)) : "...",
                             it->second, size));
        }
      }
      ++uses[label];
    }
  }
  Labels output;
  if (arrow != std::string::npos) {
    const Term term = parseTerm(c, equation.substr(arrow + 2));
    if (term.ellipsis) {
      output = labelsOf(term, ellipsisRank, ellipsisRank);
    } else {
      if (ellipsisRank > 0) {
        for (const auto& [label, size] : sizes) {
          if (label < kLetter && size != 1) c.fail("drops the \"...\" dimensions its output must keep");
        }
      }
      output = labelsOf(term, 0, ellipsisRank);
    }
    for (int label : output) {
      if (!sizes.count(label)) c.fail(fmt::format("has output label '{}' that no input has", static_cast<char>(label - kLetter)));
      if (std::count(output.begin(), output.end(), label) > 1) c.fail("repeats an output label");
    }
  } else {
    for (int64_t j = 0; j < ellipsisRank; ++j) output.push_back(static_cast<int>(j));
    for (const auto& [label, count] : uses) {
      if (label >= kLetter && count == 1) output.push_back(label);
    }
  }
  // Every label: the output ones first, then those summed over.
  Labels all = output;
  for (const auto& entry : sizes) {
    if (std::find(all.begin(), all.end(), entry.first) == all.end()) all.push_back(entry.first);
  }
  Shape outShape, extents;
  for (int label : output) outShape.push_back(sizes[label]);
  for (int label : all) extents.push_back(sizes[label]);
  // Per input, the element stride of every label (summed where a label repeats, 0 where broadcast).
  std::vector<std::vector<int64_t>> strides(terms.size(), std::vector<int64_t>(all.size(), 0));
  for (size_t k = 0; k < terms.size(); ++k) {
    const auto dense = denseStrides(c.input(k).shape());
    for (size_t d = 0; d < terms[k].labels.size(); ++d) {
      if (c.input(k).shape()[d] == 1 && sizes[terms[k].labels[d]] != 1) continue;
      const auto at = std::find(all.begin(), all.end(), terms[k].labels[d]) - all.begin();
      strides[k][static_cast<size_t>(at)] += dense[d];
    }
  }
  dispatchNumeric(c, type, [&](auto tag) {
    using T = decltype(tag);
    Tensor y(type, outShape);
    const int64_t total = checkedProduct(c, extents, "product count");
    const int64_t summed = checkedProduct(c, extents, output.size(), extents.size(), "summed product count");
    std::vector<int64_t> counter(all.size(), 0), offsets(terms.size(), 0);
    T* out = y.data<T>();
    // Each product reads and moves on every term: a chain of hundreds of terms costs as much per product.
    const auto workPerProduct = 2 * static_cast<int64_t>(terms.size());
    for (int64_t n = 0; n < total; ++n) {
      // The labels summed over multiply the work per output element without bound.
      c.chargeWork(workPerProduct);
      T term = T(1);
      for (size_t k = 0; k < terms.size(); ++k) term = wrapMul(term, c.input(k).data<T>()[offsets[k]]);
      out[n / summed] = wrapAdd(out[n / summed], term);
      for (size_t d = all.size(); d-- > 0;) {
        ++counter[d];
        for (size_t k = 0; k < terms.size(); ++k) offsets[k] += strides[k][d];
        if (counter[d] < extents[d]) break;
        for (size_t k = 0; k < terms.size(); ++k) offsets[k] -= strides[k][d] * extents[d];
        counter[d] = 0;
      }
    }
    c.outputs[0] = std::move(y);
  });
}

}  // namespace

void addEinsumOperator(OperatorTable& table) { table.push_back({"Einsum", {einsumKernel}}); }

}  // namespace platform::ml
