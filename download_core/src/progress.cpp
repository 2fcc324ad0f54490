#include "download/progress.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>
#include <version>

#include "download/text.hpp"
#include "platform/platform.hpp"

namespace download {
namespace {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  return text::lower_ascii(text) == lower_word;
}

#if defined(__cpp_lib_to_chars)
// Where the first significant digit stands relative to the decimal point, plus the exponent: a
// positive value means a magnitude of at least ten. Used to tell overflow from underflow.
long long decimal_magnitude(std::string_view mantissa, long long exponent) noexcept {
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    const char c = mantissa[i];
    if (c == '.' || c == '0') continue;
    const long long position = i < point ? static_cast<long long>(point - i - 1)
                                         : -static_cast<long long>(i - point);
    return position + exponent;
  }
  return std::numeric_limits<long long>::min() / 2;  // zero
}
#endif

// The words inf, infinity and nan (any case) as the value they name, with `sign`.
std::optional<double> special_value(std::string_view word, double sign) {
  if (equals_ignoring_ascii_case(word, "inf") || equals_ignoring_ascii_case(word, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(word, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }
  return std::nullopt;
}

// An unsigned decimal number's form: where its digits (with a fraction) end and its exponent,
// held at a billion either way.
struct DecimalForm {
  std::size_t mantissa_end = 0;
  long long exponent = 0;
};

// Digits with an optional fraction and an optional exponent, and nothing else: checked first so
// that no reader-specific extension (hexadecimal, nan(...)) gets in.
std::optional<DecimalForm> decimal_form(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  const auto skip_digits = [&] {
    for (; i < text.size() && is_ascii_digit(text[i]); ++i) ++digits;
  };
  skip_digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    skip_digits();
  }
  if (digits == 0) return std::nullopt;
  DecimalForm form{i, 0};
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative_exponent = text[i] == '-';
      ++i;
    }
    if (i == text.size()) return std::nullopt;
    for (; i < text.size() && is_ascii_digit(text[i]); ++i) {
      form.exponent = std::min(form.exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
    }
    if (negative_exponent) form.exponent = -form.exponent;
  }
  if (i != text.size()) return std::nullopt;
  return form;
}

// The value of an unsigned decimal number of that form; too large reads as infinity, too small as
// zero.
std::optional<double> decimal_value(std::string_view text, [[maybe_unused]] const DecimalForm& form) {
#if defined(__cpp_lib_to_chars)
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    return decimal_magnitude(text.substr(0, form.mantissa_end), form.exponent) > 0
               ? std::numeric_limits<double>::infinity()
               : 0.0;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
#else
  // No floating-point from_chars in this standard library: strtod in the C locale.
  const std::string copy(text);
  char* end = nullptr;
  const double value = platform::strtod_c_locale(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
#endif
}

// Reads a decimal floating-point number the same way whatever the locale: optional sign, digits
// with an optional fraction and an optional exponent. The words inf, infinity and nan (any case,
// with a sign) are read too; the callers' finiteness rules turn them away.
std::optional<double> read_number(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  const double sign = negative ? -1.0 : 1.0;
  if (const auto special = special_value(text, sign)) return special;
  const auto form = decimal_form(text);
  if (!form) return std::nullopt;
  const auto value = decimal_value(text, *form);
  if (!value) return std::nullopt;
  return sign * *value;
}

bool is_finite_not_negative(double value) noexcept { return std::isfinite(value) && value >= 0; }
bool is_finite_positive(double value) noexcept { return std::isfinite(value) && value > 0; }

std::optional<double> required_not_negative(std::string_view piece) {
  const auto value = read_number(piece);
  if (!value || !is_finite_not_negative(*value)) return std::nullopt;
  return value;
}

// A piece that may be missing: unusable pieces give nothing and never reject the line.
template <typename Accept>
std::optional<double> optional_piece(std::string_view piece, Accept accept) {
  if (piece.empty() || is_na_token(piece)) return std::nullopt;
  const auto value = read_number(piece);
  if (!value || !accept(*value)) return std::nullopt;
  return value;
}

// The number of bytes of white space at the start of `text`.
std::size_t leading_white_space(std::string_view text) noexcept {
  const std::string_view trimmed = text::trim_white_space(text);
  return static_cast<std::size_t>(trimmed.data() - text.data());
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  text = text::trim_white_space(text);
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t space = leading_white_space(text.substr(i));
    if (space == 0) {
      ++i;
      continue;
    }
    tokens.push_back(text.substr(start, i - start));
    i += space;
    start = i;
  }
  if (start < text.size()) tokens.push_back(text.substr(start));
  return tokens;
}

std::optional<ProgressSample> parse_template_line(std::string_view line) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t bar = line.find('|', start);
    pieces.push_back(text::trim_white_space(line.substr(start, bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (pieces.size() != 6) return std::nullopt;

  // The downloader prints "NA" for what it does not know, the byte count and the time included
  // (after "has already been downloaded"); anything else there is not a progress line.
  const bool downloaded_known = !is_na_token(pieces[0]);
  const bool elapsed_known = !is_na_token(pieces[5]);
  const auto downloaded = downloaded_known ? required_not_negative(pieces[0]) : 0.0;
  const auto elapsed = elapsed_known ? required_not_negative(pieces[5]) : 0.0;
  if (!downloaded || !elapsed) return std::nullopt;

  ProgressSample sample{.downloaded_bytes = *downloaded, .elapsed_seconds = *elapsed};
  sample.downloaded_known = downloaded_known;
  sample.total_bytes = optional_piece(pieces[1], is_finite_positive);
  if (!sample.total_bytes) sample.total_bytes = optional_piece(pieces[2], is_finite_positive);
  const auto index = optional_piece(pieces[3], is_finite_not_negative);
  const auto count = optional_piece(pieces[4], is_finite_positive);
  if (index && count) sample.fragments = FragmentPair{*index, *count};
  return sample;
}

std::optional<ProgressSample> parse_token_line(std::string_view line) {
  const auto tokens = split_at_white_space(line);
  if (tokens.size() != 3) return std::nullopt;

  const auto downloaded = required_not_negative(tokens[0]);
  const auto elapsed = required_not_negative(tokens[2]);
  if (!downloaded || !elapsed) return std::nullopt;

  ProgressSample sample{.downloaded_bytes = *downloaded, .elapsed_seconds = *elapsed};
  if (!is_na_token(tokens[1])) {
    const auto total = read_number(tokens[1]);
    if (!total || !is_finite_positive(*total)) return std::nullopt;
    sample.total_bytes = total;
  }
  return sample;
}

}  // namespace

bool is_na_token(std::string_view token) {
  const std::string lowered = text::lower_ascii(text::trim_white_space(token));
  return lowered == "na" || lowered == "n/a" || lowered == "none";
}

std::optional<ProgressSample> parse_progress_line(std::string_view line) {
  if (line.find('|') != std::string_view::npos) return parse_template_line(line);
  return parse_token_line(line);
}

bool progress_has_metrics(const ProgressSample& sample) {
  if (sample.downloaded_known && sample.total_bytes && is_finite_positive(*sample.total_bytes)) {
    return true;
  }
  return sample.fragments && is_finite_positive(sample.fragments->fragment_count);
}

double compute_progress_percent(const ProgressSample& sample) {
  double percent = std::numeric_limits<double>::quiet_NaN();
  if (sample.fragments && sample.fragments->fragment_count > 0) {
    percent = sample.fragments->fragment_index / sample.fragments->fragment_count * 100.0;
  } else if (sample.downloaded_known && sample.total_bytes && *sample.total_bytes > 0) {
    percent = sample.downloaded_bytes / *sample.total_bytes * 100.0;
  } else {
    return percent;
  }
  return std::clamp(percent, 0.0, 100.0);
}

double compute_eta_seconds(const ProgressSample& sample, double speed) {
  if (sample.fragments && sample.fragments->fragment_index > 0 &&
      sample.fragments->fragment_count > 0 && sample.elapsed_seconds > 0) {
    const double index = sample.fragments->fragment_index;
    const double remaining = std::max(sample.fragments->fragment_count - index, 0.0);
    return remaining * sample.elapsed_seconds / index;
  }
  if (speed > 0 && sample.downloaded_known && sample.total_bytes && *sample.total_bytes > 0) {
    return std::max(*sample.total_bytes - sample.downloaded_bytes, 0.0) / speed;
  }
  return 0.0;
}

}  // namespace download
