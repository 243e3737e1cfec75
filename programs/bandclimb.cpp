// bandclimb: extends a rotational band from its upper last known level.
//
// From Arot, K and the last known level (Ex, I) it finds the bandhead
//	E0 = Ex - Arot * (I*(I+1) - K*K)
// and lists
//	E(J) = E0 + Arot * (J*(J+1) - K*K)	for J = I, I+1, ... <= the spin limit.
// The bandhead is worked out wholly in single precision; a listed level is
// worked out in double precision and only its energy is rounded to single.
// Every step is stored to a volatile of its stated precision, so that it is
// rounded as written and no compiler flag can fuse or reorder it.

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What a read at a prompt brought.
constexpr int GOT_LINE = 0;      // one answer line is in line
constexpr int END_OF_INPUT = 1;  // nothing more to read
constexpr int READ_ERROR = 2;    // the read failed
constexpr int WRITE_ERROR = 3;   // the prompt could not be written out

// Run state: all six live for the whole run and none is reset between
// calculations, so every value entered is the default of the next one.
float spin_max = 12.0f;  // spin up to which each band is listed (hbar), asked once
float arot = 12.3f;      // rotational parameter Arot (keV)
float k_proj = 0.0f;     // K-projection (hbar)
float ex_last = 921.0f;  // Ex of the upper last known level (keV)
float spin_last = 8.0f;  // spin of that level (hbar); the listing leaves it as entered
char answer = 'y';       // answer to the repeat question; y until the run ends

// The most recent answer line without its line break; every prompt reads here.
std::array<char, 128> line{};
std::size_t line_len = 0;  // characters kept in line (at most 127)

// Reads one answer line. The first 127 characters are kept and the rest of a
// longer line is dropped, so each prompt consumes exactly one input line. A
// last line without its line break still counts as a line.
int get_line() {
  // The prompt has to be on the screen while the user thinks.
  if (std::fflush(stdout) == EOF) return WRITE_ERROR;
  std::size_t len = 0;
  bool any = false;  // a character was read: the line exists even if it is cut short by EOF
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
    any = true;
    if (len < line.size() - 1) line[len++] = static_cast<char>(c);
  }
  line[len] = '\0';
  line_len = len;
  if (c == EOF) {
    if (std::ferror(stdin)) return READ_ERROR;
    if (!any) return END_OF_INPUT;
  }
  return GOT_LINE;
}

int is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int is_digit(char c) { return c >= '0' && c <= '9'; }
int is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Scans line for a number in plain decimal notation: leading white space, an
// optional sign, digits with an optional point and fraction, an optional
// exponent. An exponent marker with no digits after it is not part of the
// number. Returns 1 with the number, rounded to the nearest single, in
// *value, or 0 with *value untouched when no number begins the line.
int scan_number(float *value) {
  const char *s = line.data();
  while (is_blank(*s)) s++;
  const char *start = s;
  if (*s == '+' || *s == '-') s++;
  const char *mant = s;
  int digits = 0;
  for (; is_digit(*s); s++) digits++;
  if (*s == '.')
    for (s++; is_digit(*s); s++) digits++;
  if (digits == 0) return 0;  // "inf", "nan", a lone point or sign: no number
  // What the standard conversion would read as hexadecimal counts as no
  // number rather than as the 0 in front of the x.
  if (mant[0] == '0' && (mant[1] == 'x' || mant[1] == 'X') &&
      (is_xdigit(mant[2]) || (mant[2] == '.' && is_xdigit(mant[3]))))
    return 0;
  if (*s == 'e' || *s == 'E') {
    const char *e = s + 1;
    if (*e == '+' || *e == '-') e++;
    if (is_digit(*e)) {
      while (is_digit(*e)) e++;
      s = e;
    }
  }
  std::array<char, 128> text{};  // the number alone; it is part of line, so it fits
  std::memcpy(text.data(), start, static_cast<std::size_t>(s - start));
  // Beyond the single range strtof gives an infinity, below it zero (or a
  // denormal), and that is what the value becomes: ERANGE is of no interest.
  *value = std::strtof(text.data(), nullptr);
  return 1;
}

// The answer to a value prompt: a line that begins with a number replaces
// the value, any other line keeps it. The caller has written the prompt.
int get_value(float *value) {
  int rc = get_line();
  if (rc != GOT_LINE) return rc;
  (void)scan_number(value);  // no number keeps the value, silently
  return GOT_LINE;
}

// E0, wholly in single precision, in this order.
float bandhead() {
  volatile float t1 = spin_last + 1.0f;
  volatile float t2 = spin_last * t1;
  volatile float t3 = k_proj * k_proj;
  volatile float t4 = t2 - t3;
  volatile float t5 = arot * t4;
  volatile float e_head = ex_last - t5;
  return e_head;
}

// One line for each spin from spin_last up to spin_max. J*(J+1) - K*K, the
// product with Arot and the sum with E0 are double; K*K itself is single.
void list_band(float e_head) {
  float spin_now = spin_last;  // spin J of the level being listed
  while (spin_now <= spin_max) {
    volatile double d = spin_now;
    volatile double d1 = d + 1.0;
    volatile double p = d * d1;
    volatile float kk = k_proj * k_proj;
    volatile double q = kk;
    volatile double r = p - q;
    volatile double s = static_cast<double>(arot) * r;
    volatile double u = static_cast<double>(e_head) + s;
    volatile float ex_now = static_cast<float>(u);  // energy E(J) of the level (keV)
    std::printf("\nSpin = %4.1f\tEx =  %6.1f    ", static_cast<double>(spin_now), static_cast<double>(ex_now));
    volatile float next = spin_now + 1.0f;
    // From 2^24 up adding 1 no longer moves the spin: that level has been
    // listed once and is the last, whatever the limit.
    if (next == spin_now) break;
    spin_now = next;
  }
}

// One calculation: the four values, the bandhead, the listing and the
// repeat question.
int calculation() {
  int rc;
  std::printf("Arot (keV) for the rotational band            (%4.1f): ", static_cast<double>(arot));
  if ((rc = get_value(&arot)) != GOT_LINE) return rc;
  std::printf("K-projection (hbar) for the rotational band   (%4.1f): ", static_cast<double>(k_proj));
  if ((rc = get_value(&k_proj)) != GOT_LINE) return rc;
  std::printf("Ex (keV) for the upper last known level     (%6.1f): ", static_cast<double>(ex_last));
  if ((rc = get_value(&ex_last)) != GOT_LINE) return rc;
  std::printf("Spin for the upper last known level           (%4.1f): ", static_cast<double>(spin_last));
  if ((rc = get_value(&spin_last)) != GOT_LINE) return rc;

  float e_head = bandhead();  // bandhead energy E0 (keV)
  std::printf("\n\nBandhead found at %6.1f keV ", static_cast<double>(e_head));
  list_band(e_head);

  std::printf("New calculation (y/n) (%c): ", answer);
  if ((rc = get_line()) != GOT_LINE) return rc;
  if (line_len > 0) answer = line[0];  // any first character, a blank too
  if (answer >= 'A' && answer <= 'Z') answer = static_cast<char>(answer - 'A' + 'a');
  std::printf("\n");
  return GOT_LINE;
}

// End of input or a read error at a prompt ends the run at once; the line
// break puts the shell's prompt on a line of its own.
int stop_run(int rc) {
  if (rc == WRITE_ERROR) return 1;  // the line break would not get out either
  std::printf("\n");
  if (std::fflush(stdout) == EOF) return 1;
  return rc == END_OF_INPUT ? 0 : 1;
}

// --help and --version, the only arguments looked at: answered before any
// prompt, and the run ends there.  Returns -1 when neither is given.
int answer_argument(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: bandclimb [--help] [--version]\n"
          "\n"
          "Finds the bandhead energy of a rotational band from Arot, K and its upper\n"
          "last known level (Ex and spin), and lists the band's levels up to a spin\n"
          "limit.  Asks the limit once, then Arot, K, Ex and the spin for each\n"
          "calculation; an empty answer keeps the value shown in parentheses.\n"
          "See bandclimb(1).\n");
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("bandclimb (reeltools) %s\n", REELTOOLS_VERSION);
    } else {
      continue;  // any other argument is ignored
    }
    return std::fflush(stdout) == EOF ? 1 : 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (int rc = answer_argument(argc, argv); rc >= 0) return rc;
  std::printf("To what spin will the band be extended        (%4.1f): ", static_cast<double>(spin_max));
  int rc = get_value(&spin_max);
  while (rc == GOT_LINE) {
    rc = calculation();
    if (rc == GOT_LINE && answer != 'y') return std::fflush(stdout) == EOF ? 1 : 0;
  }
  return stop_run(rc);
}
