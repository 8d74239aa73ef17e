#ifndef VARANTO_ANALYSIS_NUMBER_TEXT_H_
#define VARANTO_ANALYSIS_NUMBER_TEXT_H_

#include <cstddef>  // size_t
#include <string>

// The most characters appendGeneral6 writes: "-1.23456e-308".
inline constexpr size_t kGeneral6Max = 13;

// Writes `v` at `at` exactly as std::to_chars(at, end, v,
// std::chars_format::general, 6) does, which is printf's "%g" in the C
// locale: six significant digits rounded half to even from the exact binary
// value, trailing zeros and a trailing point removed, the exponent form
// ("1.5e+06", "1e-05") when the decimal exponent is below -4 or above 5,
// and "0", "-0", "inf", "-inf", "nan", "-nan". The caller provides room for
// kGeneral6Max characters; returns the end of the text, past which the
// characters within that room may have been overwritten too.
char* appendGeneral6(char* at, double v);

// Appends `v` to `out` exactly as printf's "%f" writes it in the C locale:
// six decimals rounded half to even from the exact binary value, every
// integer digit, and "inf", "-inf", "nan", "-nan".
void appendFixed6(std::string& out, double v);

#endif  // VARANTO_ANALYSIS_NUMBER_TEXT_H_
