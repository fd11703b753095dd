#include "statgraph/numeric/gamma.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "statgraph/numeric/double_double.h"
#include "statgraph/numeric/normal.h"
#include "statgraph/numeric/quadrature.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

constexpr double epsilon = 1.110223024625157e-16;
constexpr double log_sqrt_2pi = 0.9189385332046728;
constexpr double log_sqrt_2pi_low = -3.8782941580672414e-17;
constexpr double clamp_limit = 1.3407807929943e154;
constexpr double underflow_limit = 1.491668147e-154;
constexpr double fraction_tolerance = 5.551115123125785e-16;

// Forward recurrence of a continued fraction 1 + e1/(1 + e2/(1 + ...)):
// numerator and denominator of the last two approximants. Both are rescaled
// by a power of two, which changes no approximant, when the older numerator
// leaves [underflow_limit, clamp_limit].
struct convergents {
  double a_older, a_old, b_older, b_old;
  void next(double e) {
    const double a = a_old + e * a_older, b = b_old + e * b_older;
    a_older = a_old;
    a_old = a;
    b_older = b_old;
    b_old = b;
    const double magnitude = std::fabs(a_older);
    if (magnitude > clamp_limit || (magnitude < underflow_limit && magnitude > 0)) {
      const int exponent = std::ilogb(a_older);
      a_older = std::scalbn(a_older, -exponent);
      a_old = std::scalbn(a_old, -exponent);
      b_older = std::scalbn(b_older, -exponent);
      b_old = std::scalbn(b_old, -exponent);
    }
  }
  double value() const { return a_old / b_old; }
};

// G of the lower tail for huge a: (x/a)/(1 + e1/(1 + e2/...)). 1 when it
// does not settle.
int fraction_for_p(double x, double a, double* g, int fraction_limit) {
  const double e1 = -x / (a + 1.0);
  convergents c{x / a, x / a, 1.0, 1.0 + e1};
  double previous = c.value();
  for (int n = 2; n <= fraction_limit; ++n) {
    const double k = n / 2;
    const double e =
        n % 2 == 0 ? k * x / ((a + 2 * k - 1) * (a + 2 * k)) : -(a + k) * x / ((a + 2 * k) * (a + 2 * k + 1));
    c.next(e);
    const double current = c.value();
    if (std::fabs(current - previous) < fraction_tolerance * std::fabs(current)) {
      *g = current;
      return 0;
    }
    previous = current;
  }
  return 1;
}

// G of the upper tail: Legendre's fraction 1/(1 + e1/(1 + e2/...)).
int fraction_for_q(double x, double a, double* g, int fraction_limit) {
  convergents c{0.0, 1.0, 1.0, 1.0};
  double previous = 1.0;
  for (int n = 1; n <= fraction_limit; ++n) {
    const int j = (n - 1) / 2;
    const double e = n % 2 == 1 ? (j + 1 - a) / x : (j + 1) / x;
    c.next(e);
    const double current = c.value();
    if (std::fabs(current - previous) < fraction_tolerance * std::fabs(current)) {
      *g = current;
      return 0;
    }
    previous = current;
  }
  return 1;
}

int series(double x, double a, double* g, double tolerance) {
  double term = 1.0 / a, sum = 1.0 / a;
  for (int n = 1; n <= 2000; ++n) {
    term = term * x / (a + n);
    sum += term;
    if (term / sum <= tolerance) {
      *g = x * sum;
      return 0;
    }
  }
  return 1;
}

// x/a for a large shape as pairs: mu = x/a - 1, ln(x/a), and
// ln(x/a) - mu, each to about 1e-32 absolute, so that a times them keeps
// its last digits (mu as a double alone would be rounded by 1e-16 of
// itself, which a mu multiplies).
struct gamma_ratio {
  detail::dd mu, log_ratio, excess;
};

gamma_ratio make_gamma_ratio(double x, double a) {
  const detail::dd ratio = detail::dd{x, 0} / a, mu = ratio - 1.0, log_ratio = detail::log_dd(ratio);
  return {mu, log_ratio, log_ratio - mu};
}

// ln of the gamma density at x > 0, as a pair: near 1e-300 the density's
// logarithm is near -690 and one rounding of it would be 7e-14 of the
// result. For a large shape Stirling's form keeps the cancellation of
// ln x^(a-1) against ln Gamma(a) out: with mu = (x - a)/a,
// (a - 1) ln(x/a) + a - x = a (ln(1 + mu) - mu) - ln(1 + mu).
detail::dd large_shape_log_density(const gamma_ratio& r, double a) {
  return r.excess * a - r.log_ratio - (0.5 * std::log(a) + zlgbern(a)) - detail::dd{log_sqrt_2pi, log_sqrt_2pi_low};
}

// below, where given, is a - 1 in exact arithmetic (a = below + 1 rounded).
detail::dd gamma_log_density_dd(double x, double a, double below = std::nan("")) {
  if (a >= 10.0) return large_shape_log_density(make_gamma_ratio(x, a), a);
  // (a - 1) ln x as a ln x - ln x: a - 1 is rounded below 1/2, and ln x,
  // near -690 at x = 1e-300, would multiply that rounding.
  const detail::dd log_x = detail::log_dd(x);
  const detail::dd power = std::isnan(below) ? log_x * a - log_x : log_x * below;
  return power - x - zlgamma(a);
}

double gamma_log_density(double x, double a) { return gamma_log_density_dd(x, a).hi; }

// Temme's uniform expansion of Q(a, x) for a large shape:
// Q = erfc(eta sqrt(a/2))/2 + e^(-a eta^2/2)/sqrt(2 pi a) sum c_k(eta) a^-k,
// eta^2/2 = lambda - 1 - ln lambda with lambda = x/a and the sign of
// lambda - 1. Row k holds the Taylor coefficients of c_k(eta) in eta (exact
// rational series rounded to double); with 20 terms they serve |eta| <= 0.6,
// and 9 rows a >= 100 to the last bit (fewer rows for larger a).
constexpr double temme_c[9][20] = {
    {-0.3333333333333333,    0.08333333333333333,    -0.014814814814814815,   0.0011574074074074073,
     0.0003527336860670194,  -0.0001787551440329218, 3.919263178522438e-05,   -2.185448510679992e-06,
     -1.85406221071516e-06,  8.296711340953087e-07,  -1.7665952736826078e-07, 6.707853543401498e-09,
     1.0261809784240309e-08, -4.382036018453353e-09, 9.14769958223679e-10,    -2.5514193994946248e-11,
     -5.830772132550426e-11, 2.4361948020667415e-11, -5.0276692801141755e-12, 1.1004392031956135e-13},
    {-0.001851851851851852,   -0.003472222222222222,   0.0026455026455026454,   -0.0009902263374485596,
     0.00020576131687242798,  -4.018775720164609e-07,  -1.8098550334489977e-05, 7.64916091608111e-06,
     -1.6120900894563446e-06, 4.647127802807434e-09,   1.378633446915721e-07,   -5.752545603517705e-08,
     1.1951628599778148e-08,  -1.7543241719747647e-11, -1.0091543710600413e-09, 4.162792991842583e-10,
     -8.56390702649298e-11,   6.067215101604758e-14,   7.1624989648114856e-12,  -2.933186643771437e-12},
    {0.004133597883597883,   -0.0026813271604938273,  0.0007716049382716049,   2.0093878600823047e-06,
     -0.0001073665322636516, 5.2923448829120125e-05,  -1.2760635188618728e-05, 3.423578734096138e-08,
     1.3721957309062934e-06, -6.298992138380055e-07,  1.4280614206064242e-07,  -2.0477098421990866e-10,
     -1.409252991086752e-08, 6.228974084922022e-09,   -1.3670488396617114e-09, 9.428356159014678e-13,
     1.2872252400089318e-10, -5.5645956134363323e-11, 1.197593554636698e-11,   -4.1689782251838634e-15},
    {0.0006494341563786008,   0.00022947209362139917,  -0.0004691894943952557,  0.00026772063206283885,
     -7.561801671883977e-05,  -2.396505113867297e-07,  1.1082654115347302e-05,  -5.6749528269915965e-06,
     1.4230900732435883e-06,  -2.7861080291528143e-11, -1.6958404091930278e-07, 8.099464905388083e-08,
     -1.9111168485973655e-08, 2.3928620439808118e-12,  2.0620131815488797e-09,  -9.460496661855133e-10,
     2.1541049775774907e-10,  -1.388823336813903e-14,  -2.1894761681963938e-11, 9.790998951171684e-12},
    {-0.0008618882909167117,  0.0007840392217200666,   -0.0002990724803031902, -1.4638452578843418e-06,
     6.641498215465122e-05,   -3.968365047179435e-05,  1.1375726970678419e-05, 2.507497226237533e-10,
     -1.6954149536558305e-06, 8.907507532205309e-07,   -2.292934834000805e-07, 2.956794137544049e-11,
     2.8865829742708783e-08,  -1.4189739437803219e-08, 3.4463580499464896e-09, -2.3024517174528067e-13,
     -3.9409233028046403e-10, 1.86023389685045e-10,    -4.356323005056618e-11, 1.278600101629623e-15},
    {-0.00033679855336635813, -6.972813758365857e-05,  0.0002772753244959392,   -0.00019932570516188847,
     6.797780477937208e-05,   1.419062920643967e-07,   -1.3594048189768693e-05, 8.018470256334202e-06,
     -2.291481176508095e-06,  -3.252473551298454e-10,  3.4652846491085265e-07,  -1.8447187191171344e-07,
     4.8240967037894184e-08,  -1.7989466721743514e-14, -6.306194500013523e-09,  3.162417628774568e-09,
     -7.840924253697429e-10,  5.192679165254041e-15,   9.358944242306784e-11,   -4.513426216163278e-11},
    {0.0005313079364639922,  -0.0005921664373536939,  0.0002708782096718045,   7.902353232660328e-07,
     -8.153969367561969e-05, 5.61168275310625e-05,    -1.8329116582843375e-05, -3.0796134506033047e-09,
     3.465155368803609e-06,  -2.0291327396058603e-06, 5.788792863149004e-07,   2.338630673826657e-13,
     -8.828600746330484e-08, 4.7435958880408125e-08,  -1.2545415020710383e-08, 8.649648858010293e-14,
     1.6846058979264062e-09, -8.575492823577594e-10,  2.1598224929232125e-10,  -7.613230520476153e-16},
    {0.00034436760689237765,  5.171790908260592e-05,   -0.00033493161081142234, 0.0002812695154763237,
     -0.00010976582244684731, -1.2741009095484485e-07, 2.7744451511563645e-05,  -1.8263488805711332e-05,
     5.7876949497350525e-06,  4.93875893393627e-10,    -1.0595367014026043e-06, 6.166714376110408e-07,
     -1.7562973359060463e-07, -1.297447328701544e-12,  2.695423606288966e-08,   -1.4578352908731272e-08,
     3.887645959386175e-09,   -3.881002251019412e-17,  -5.327994173877286e-10,  2.7437977643314844e-10},
    {-0.0006526239185953094,  0.0008394987206720873,   -0.000438297098541721,   -6.969091458420552e-07,
     0.00016644846642067547,  -0.00012783517679769218, 4.629953263691304e-05,   4.557909867922708e-09,
     -1.0595271125805195e-05, 6.783342904865167e-06,   -2.1075476666258803e-06, -1.7213731432817144e-11,
     3.773587741611098e-07,   -2.1867506700122867e-07, 6.220228804018927e-08,   6.597703826733e-16,
     -9.590386497425686e-09,  5.213214492280807e-09,   -1.3991589583935709e-09, 5.382058999060575e-16},
};

constexpr double temme_shape = 100.0;
constexpr double temme_eta = 0.6;

// P and Q by the expansion; false outside its region. Both terms carry
// e^(-a eta^2/2); it is taken once from the pair a (mu - ln(1 + mu)), whose
// rounding would otherwise be multiplied into a tail near 1e-300, and the
// normal tail enters as erfc(z) e^(z^2), z^2 = a eta^2/2.
bool temme(const gamma_ratio& ratio, double a, double* p, double* q) {
  if (a < temme_shape) return false;
  if (!(ratio.mu.hi > -0.5 && ratio.mu.hi < 1.0)) return false;
  const detail::dd exponent = ratio.excess * a;  // -a eta^2/2
  const double half_eta2 = -exponent.hi / a;
  const double eta = std::copysign(std::sqrt(2.0 * half_eta2), ratio.mu.hi);
  if (std::fabs(eta) > temme_eta) return false;
  const int rows = a >= 1e5 ? 3 : a >= 1e3 ? 5 : 9;
  double sum = 0.0, power = 1.0;
  for (int k = 0; k < rows; ++k) {
    const double* c = temme_c[k];
    double v = c[19];
    for (int i = 18; i >= 0; --i) v = v * eta + c[i];
    sum += v * power;
    power /= a;
  }
  const double r = sum / std::sqrt(2.0 * 3.141592653589793 * a);
  const double scaled_erfc = detail::erfcx(std::sqrt(-exponent.hi));
  // The smaller tail is formed directly, the other as its complement.
  if (eta < 0) {
    *p = detail::exp_dd(exponent, scaled_erfc / 2.0 - r);
    *q = 1.0 - *p;
  } else {
    *q = detail::exp_dd(exponent, scaled_erfc / 2.0 + r);
    *p = 1.0 - *q;
  }
  return true;
}

// Q(a, x) for a shape below 1 and x <= a + 1, without 1 - P: with
// u = x^a/Gamma(1 + a) and T = sum over n >= 1 of (-x)^n/((a + n) n!),
// P = u (1 + a T), so Q = (1 - u) - u a T, where 1 - u is -expm1 of
// a ln x - ln Gamma(1 + a) and -a T u is positive. For a tiny shape Q is
// about a, which 1 - P would leave with 1e-16/a of relative error.
// *spread is |1 - u| + |u a T|, the size the rounding is relative to; 1 - P
// is the better answer where it exceeds P.
double small_shape_upper_tail(double x, double a, double* spread) {
  const double log_gamma_1p = detail::log_gamma_1p(a);
  const double e = a * std::log(x) - log_gamma_1p;
  double t = 0, term = 1;
  for (int n = 1; n <= 80; ++n) {
    term *= -x / n;
    const double add = term / (a + n);
    t += add;
    if (std::fabs(add) <= 1e-17 * std::fabs(t)) break;
  }
  const double one_minus_u = -std::expm1(e), rest = -std::exp(e) * a * t;
  *spread = std::fabs(one_minus_u) + std::fabs(rest);
  return one_minus_u + rest;
}

std::int32_t fail(double* p, double* q, double* density) {
  *p = -2.0;
  *q = -2.0;
  *density = 0.0;
  return 1;
}

}  // namespace

namespace detail {

double log_gamma_1p(double a) {
  // -gamma a + sum over k >= 2 of (-a)^k zeta(k)/k below 1/4, where 1 + a
  // as a double would carry 1e-16/a of relative error.
  static constexpr double zeta[] = {
      1.6449340668482264365, 1.2020569031595942854, 1.0823232337111381915, 1.0369277551433699263,
      1.0173430619844491397, 1.0083492773819228268, 1.0040773561979443394, 1.0020083928260822144,
      1.0009945751278180853, 1.0004941886041194646, 1.0002460865533080483, 1.0001227133475784891,
      1.0000612481350587048, 1.0000305882363070205, 1.0000152822594086519, 1.0000076371976378998,
      1.0000038172932649998, 1.0000019082127165539, 1.0000009539620338728, 1.0000004769329867878,
      1.0000002384505027277, 1.0000001192199259653, 1.0000000596081890513, 1.0000000298035035147,
      1.0000000149015548284, 1.0000000074507117898, 1.0000000037253340248, 1.0000000018626597235,
      1.0000000009313274324};
  if (!(a < 0.25)) return zlgamma(1.0 + a);
  double sum = 0, power = -a;
  for (int k = 2; k <= 30; ++k) {
    power *= -a;
    sum += power * zeta[k - 2] / k;
  }
  return -0.57721566490153286061 * a + sum;
}

double log1pmx(double t) {
  if (!(t >= -0.5 && t < 1.0)) return zln1px(t) - t;
  // ln(1 + t) = 2 atanh(u) with u = t/(2 + t), and 2u - t = -t u:
  // ln(1 + t) - t = -t u + 2 (u^3/3 + u^5/5 + ...), |u| <= 1/3.
  // 1/k for odd k, so that the loop multiplies rather than divides.
  static constexpr auto reciprocals = [] {
    std::array<double, 30> r{};
    for (int k = 3; k < 60; k += 2) r[k / 2] = 1.0 / k;
    return r;
  }();
  const double u = t / (2.0 + t), u2 = u * u;
  double term = u * u2, sum = 0.0;
  for (int k = 3; k < 60; k += 2) {
    const double next = term * reciprocals[k / 2];
    sum += next;
    if (std::fabs(next) <= 1e-17 * std::fabs(sum)) break;
    term *= u2;
  }
  return -t * u + 2.0 * sum;
}


namespace {

constexpr dd ln2{0.6931471805599453, 2.3190468138462996e-17};

}  // namespace

// 1/F, F = 0.6875 + k/128 (k = 0 to 93), rounded to a double, its halves
// for exact products (see split), and -ln of that double as a pair
// (mpmath, 50 digits): m in [1/sqrt 2, sqrt 2) is taken to m/F = 1 + e
// with |e| below 0.0056.
struct log_table_entry {
  double reciprocal, reciprocal_high, reciprocal_low, log_hi, log_lo;
};
constexpr log_table_entry log_table[94] = {
    {1.4545454545454546, 1.4545454680919647, -1.3546510135853396e-08, -0.3746934494414107, -2.3831264386765673e-17},
    {1.4382022471910112, 1.4382022619247437, -1.4733732456306825e-08, -0.3633938941874773, 6.6871280933628636e-18},
    {1.4222222222222223, 1.422222226858139, -4.635916761586145e-09, -0.35222059358935215, 1.1623903064849822e-17},
    {1.4065934065934067, 1.4065934121608734, -5.567466709877067e-09, -0.3411707574027672, -3.1846151250956206e-18},
    {1.391304347826087, 1.3913043439388275, 3.887259403256849e-09, -0.3302416868705768, -1.6927253978145054e-17},
    {1.3763440860215055, 1.376344084739685, 1.2818204275788503e-09, -0.3194307707663613, -2.5640385520940108e-17},
    {1.3617021276595744, 1.3617021143436432, 1.331593124653807e-08, -0.30873548164961323, -1.5025836482434425e-17},
    {1.3473684210526315, 1.3473684191703796, 1.8822519098904422e-09, -0.2981533723190763, -1.575278736910067e-17},
    {1.3333333333333333, 1.3333333432674408, -9.934107536579972e-09, -0.28768207245178085, -2.6071606164425637e-17},
    {1.3195876288659794, 1.319587618112564, 1.075341526934892e-08, -0.27731928541623435, 2.652724229158001e-17},
    {1.3061224489795917, 1.3061224520206451, -3.0410534090918873e-09, -0.26706278524904514, -2.3896107240262357e-17},
    {1.292929292929293, 1.2929292917251587, 1.2041343477875444e-09, -0.2569104137850273, 9.92419178127068e-19},
    {1.28, 1.280000001192093, -1.19209286886246e-09, -0.2468600779315258, -6.678539813576451e-18},
    {1.2673267326732673, 1.2673267424106598, -9.73739244791716e-09, -0.23690974707835774, 1.3644270985951448e-17},
    {1.2549019607843137, 1.2549019753932953, -1.4608981580011005e-08, -0.22705745063534608, 4.326372045075968e-18},
    {1.2427184466019416, 1.2427184581756592, -1.1573717539903328e-08, -0.2173012756899813, 1.8526017065773163e-18},
    {1.2307692307692308, 1.2307692170143127, 1.3754918093411561e-08, -0.20763936477824455, -1.2053243216686127e-17},
    {1.2190476190476192, 1.2190476059913635, 1.305625563219337e-08, -0.19806991376209387, -1.0681737386368664e-17},
    {1.2075471698113207, 1.2075471580028534, 1.1808467315077564e-08, -0.18859116980754997, -9.915070540571144e-18},
    {1.1962616822429906, 1.1962616741657257, 8.077264856964916e-09, -0.17920142945771092, 2.111400074974391e-18},
    {1.1851851851851851, 1.185185194015503, -8.830317810293309e-09, -0.16989903679539742, 4.868008764439086e-19},
    {1.1743119266055047, 1.1743119359016418, -9.296137193359755e-09, -0.16068238169047352, 3.650183553047839e-18},
    {1.1636363636363636, 1.1636363565921783, 7.044185235116629e-09, -0.15154989812720088, -1.2105853272368787e-17},
    {1.1531531531531531, 1.1531531512737274, 1.8794257261589564e-09, -0.142500062607283, -9.155570001519129e-18},
    {1.1428571428571428, 1.1428571343421936, 8.514949190185916e-09, -0.13353139262452257, 3.664457663660086e-18},
    {1.1327433628318584, 1.1327433586120605, 4.219797844484674e-09, -0.12464244520727659, 5.8089126789409715e-18},
    {1.1228070175438596, 1.1228070259094238, -8.365564241330503e-09, -0.11583181552512165, -4.3384843698080944e-18},
    {1.1130434782608696, 1.113043487071991, -8.811121388063725e-09, -0.10709813555636712, 3.4717745161358675e-18},
    {1.103448275862069, 1.1034482717514038, 4.11066514161007e-09, -0.09844007281325251, 4.439009633675136e-18},
    {1.0940170940170941, 1.0940170884132385, 5.603855601776786e-09, -0.08985632912186114, -2.84207093558465e-18},
    {1.0847457627118644, 1.0847457647323608, -2.020496436827557e-09, -0.0813456394539524, -1.6076294039775555e-18},
    {1.0756302521008403, 1.075630247592926, 4.5079142640958025e-09, -0.07290677080808773, -5.836204074304871e-18},
    {1.0666666666666667, 1.0666666626930237, 3.973642970223068e-09, -0.06453852113757116, 6.470486661692933e-18},
    {1.0578512396694215, 1.0578512251377106, 1.4531710945675513e-08, -0.05623971832287611, 3.2835149805605617e-18},
    {1.0491803278688525, 1.0491803288459778, -9.771252695855992e-10, -0.04800921918636066, 2.030356617224395e-18},
    {1.0406504065040652, 1.0406503975391388, 8.964926356824776e-09, -0.03984590854719978, 1.3948242043384064e-18},
    {1.032258064516129, 1.0322580635547638, 9.613652096618353e-10, -0.03174869831458027, -3.0382263084680854e-18},
    {1.024, 1.0239999890327454, 1.0967254659988157e-08, -0.023716526617316065, 1.5774243488668216e-18},
    {1.0158730158730158, 1.0158730149269104, 9.461054162329674e-10, -0.015748356968139112, -1.0021578630528958e-18},
    {1.0078740157480315, 1.0078740119934082, 3.75462327895093e-09, -0.007843177461025879, -2.764708154124903e-19},
    {1.0, 1.0, 0.0, 0.0, 0.0},
    {0.9922480620155039, 0.9922480583190918, 3.696412065323784e-09, 0.007782140442054963, -1.2819179123343749e-20},
    {0.9846153846153847, 0.9846153855323792, -9.169944803488761e-10, 0.015504186535965199, -3.2783210228924137e-19},
    {0.9770992366412213, 0.9770992398262024, -3.1849810566697556e-09, 0.023167059281534418, -3.095927552179262e-19},
    {0.9696969696969697, 0.969696968793869, 9.03100705329507e-10, 0.03077165866675366, 1.0431732029005972e-18},
    {0.9624060150375939, 0.9624060094356537, 5.601940245014703e-09, 0.03831886430213666, -2.3579961573512846e-18},
    {0.9552238805970149, 0.955223873257637, 7.339377883219811e-09, 0.04580953603129422, 1.6823639049745016e-19},
    {0.9481481481481482, 0.9481481462717056, 1.8764425568917886e-09, 0.05324451451881224, 1.803871134979952e-18},
    {0.9411764705882353, 0.9411764740943909, -3.5061555880844253e-09, 0.060624621816434854, 2.6424025938726934e-18},
    {0.9343065693430657, 0.9343065619468689, 7.396196766151775e-09, 0.06795066190850778, 3.9239563038692484e-18},
    {0.927536231884058, 0.9275362342596054, -2.375547425437219e-09, 0.07522342123758752, -4.195880720316434e-18},
    {0.920863309352518, 0.9208633154630661, -6.110548067539412e-09, 0.08244366921107454, -4.707903082046854e-18},
    {0.9142857142857143, 0.9142857193946838, -5.108969580724931e-09, 0.08961215868968717, -1.9573659817110993e-18},
    {0.9078014184397163, 0.9078014194965363, -1.056819964873057e-09, 0.09672962645855114, -4.0291867005826106e-18},
    {0.9014084507042254, 0.9014084488153458, 1.888879608280547e-09, 0.10379679368164355, -3.195893222617445e-18},
    {0.8951048951048951, 0.8951049000024796, -4.897584449103931e-09, 0.11081436634029011, 2.0511100808140527e-18},
    {0.8888888888888888, 0.8888888955116272, -6.622738357719982e-09, 0.11778303565638351, -1.1971685747593662e-18},
    {0.8827586206896552, 0.882758617401123, 3.2885321132880563e-09, 0.12470347850095725, -4.6522609636496624e-18},
    {0.8767123287671232, 0.8767123222351074, 6.532015817128922e-09, 0.13157635778871932, 1.112300087972959e-17},
    {0.8707482993197279, 0.870748296380043, 2.9396848288953947e-09, 0.1384023228591192, -1.3766819196398948e-17},
    {0.8648648648648649, 0.8648648709058762, -6.0410112467934596e-09, 0.14518200984449783, 8.242418783022477e-18},
    {0.8590604026845637, 0.8590604066848755, -4.000311748519891e-09, 0.151916042025842, 4.1233095848339465e-19},
    {0.8533333333333334, 0.8533333390951157, -5.761782273516758e-09, 0.15860503017663852, 2.583386492298558e-18},
    {0.847682119205298, 0.8476821184158325, 7.894654929785361e-10, 0.16524957289530717, -9.227573884334224e-18},
    {0.8421052631578947, 0.8421052694320679, -6.274173180997877e-09, 0.17185025692665928, -6.022453821011369e-18},
    {0.8366013071895425, 0.8366013020277023, 5.161840177514421e-09, 0.17840765747281825, 1.2720936612962572e-17},
    {0.8311688311688312, 0.8311688303947449, 7.74086350574521e-10, 0.18492233849401193, -7.384679440503435e-18},
    {0.8258064516129032, 0.8258064538240433, -2.2111400488356026e-09, 0.19139485299962947, -1.126213516780448e-17},
    {0.8205128205128205, 0.8205128163099289, 4.202891590310287e-09, 0.19782574332991992, -7.995487338741543e-18},
    {0.8152866242038217, 0.8152866214513779, 2.7524438284132202e-09, 0.20421554142869083, 7.9379985298027e-18},
    {0.810126582278481, 0.8101265877485275, -5.470046526845351e-09, 0.21056476910734964, 1.136310596906137e-17},
    {0.8050314465408805, 0.8050314486026764, -2.061795845165193e-09, 0.2168739383006143, 6.285749669211092e-18},
    {0.8, 0.7999999970197678, 2.9802322831784522e-09, 0.2231435513142097, -9.091270597324798e-18},
    {0.7950310559006211, 0.7950310558080673, 9.255374244787617e-11, 0.2293741010648459, -5.684839459813236e-18},
    {0.7901234567901234, 0.790123462677002, -5.886878540195539e-09, 0.23556607131276697, -2.394337149518734e-18},
    {0.7852760736196319, 0.7852760702371597, 3.382472191226782e-09, 0.24171993688714513, 1.323779871210866e-17},
    {0.7804878048780488, 0.7804878056049347, -7.268858848163973e-10, 0.2478361639045812, 8.384472133019162e-18},
    {0.7757575757575758, 0.7757575809955597, -5.237983935479917e-09, 0.25391520998096345, -7.180735656435798e-18},
    {0.7710843373493976, 0.77108433842659, -1.0771923353303237e-09, 0.259957524436926, 2.4167516341742964e-17},
    {0.7664670658682635, 0.7664670646190643, 1.2491991885354992e-09, 0.2659635484971379, 1.35209848201012e-19},
    {0.7619047619047619, 0.7619047611951828, 7.095790621747255e-10, 0.2719337154836418, 7.833196376974436e-19},
    {0.757396449704142, 0.7573964446783066, 5.025835414507185e-09, 0.2778684510034563, 2.2502748630777633e-17},
    {0.7529411764705882, 0.7529411762952805, 1.7530776830199102e-10, 0.2837681731306446, -6.448868003452105e-18},
    {0.7485380116959064, 0.7485380172729492, -5.577042827553669e-09, 0.2896332925830427, 2.0535953219858177e-17},
    {0.7441860465116279, 0.7441860437393188, 2.772309048992838e-09, 0.2954642128938359, -7.768320796245443e-18},
    {0.7398843930635838, 0.7398843914270401, 1.636543678351643e-09, 0.30126133057816185, -1.5120043309967385e-17},
    {0.735632183908046, 0.7356321811676025, 2.740443427740047e-09, 0.3070250352949119, 1.5578716077124932e-18},
    {0.7314285714285714, 0.7314285784959793, -7.067407881145016e-09, 0.3127557100038969, -1.3650721793001109e-17},
    {0.7272727272727273, 0.7272727340459824, -6.773255067926698e-09, 0.3184537311185346, -6.407962483026777e-19},
    {0.7231638418079096, 0.7231638431549072, -1.3469976245517046e-09, 0.324119468654212, -4.488767429940198e-18},
    {0.7191011235955056, 0.7191011309623718, -7.3668662281534125e-09, 0.32975328637246804, -2.5633554999431966e-17},
    {0.7150837988826816, 0.7150837928056717, 6.077009895300023e-09, 0.3353555419211378, -1.3746739934976202e-17},
    {0.7111111111111111, 0.7111111134290695, -2.3179583807930726e-09, 0.3409265869705932, -2.069678002794501e-17},
    {0.7071823204419889, 0.7071823179721832, 2.469805693294802e-09, 0.3464667673462086, -3.591951952851805e-18},
};

// ln 2 with its leading part to 42 bits, so that a binary exponent times it
// is exact.
constexpr double ln2_high = 0.6931471805598903, ln2_middle = 5.497923018708371e-14;

dd log_dd(dd v) {
  // v = m 2^exponent, m in [1/sqrt 2, sqrt 2), then m = F (1 + e) and
  // ln m = ln F + e - e^2/2 + e^3 (1/3 - e/4 + ...), the last term (below
  // 2e-7) in doubles, and ln F from the table.
  // A ratio that underflowed to 0 stands for one below every double: -2000
  // is below any logarithm a double can have, and keeps the sums finite.
  if (!(v.hi > 0)) return dd{-2000.0, 0};
  int exponent = 0;
  if (v.hi < 2.2250738585072014e-308) {
    v = v * 18446744073709551616.0;  // 2^64: a subnormal made normal
    exponent = -64;
  }
  const int binary = static_cast<int>(std::bit_cast<std::uint64_t>(v.hi) >> 52) - 1023;
  exponent += binary;
  const double scale = binary > -1000 && binary < 1000
                           ? std::bit_cast<double>(static_cast<std::uint64_t>(1023 - binary) << 52)
                           : std::ldexp(1.0, -binary);
  dd m{v.hi * scale, v.lo * scale};
  if (m.hi >= 1.4142135623730951) {
    m = dd{m.hi * 0.5, m.lo * 0.5};
    ++exponent;
  }
  int k = static_cast<int>((m.hi - 0.6875) * 128.0 + 0.5);
  k = k < 0 ? 0 : k > 93 ? 93 : k;
  const log_table_entry& entry = log_table[k];
  // m.hi times the reciprocal exactly (Dekker, the reciprocal split ahead).
  const double product = m.hi * entry.reciprocal;
  const dd mh = split(m.hi);
  const double product_low = ((mh.hi * entry.reciprocal_high - product) + mh.hi * entry.reciprocal_low +
                              mh.lo * entry.reciprocal_high) +
                             mh.lo * entry.reciprocal_low + m.lo * entry.reciprocal;
  const dd e = two_sum(product - 1.0, product_low);  // product - 1 is exact
  dd square = two_prod(e.hi, e.hi);
  square.lo += 2.0 * e.hi * e.lo;
  const double x = e.hi;
  const double series =
      (1.0 / 3 - x * 0.25) + x * x * ((0.2 - x / 6) + x * x * ((1.0 / 7 - x * 0.125) + x * x * (1.0 / 9 - x * 0.1)));
  const dd small = e - dd{square.hi * 0.5, square.lo * 0.5} + square.hi * x * series;
  // exponent ln 2 + ln F; the product by the middle part of ln 2 is rounded
  // by at most 1e-26.
  const double exponent_d = static_cast<double>(exponent);
  dd large = two_sum(exponent_d * ln2_high, entry.log_hi);
  large = fast_two_sum(large.hi, large.lo + (exponent_d * ln2_middle + entry.log_lo));
  return large + small;
}

dd log_dd(double v) { return log_dd(dd{v, 0}); }

dd log_gamma_dd(dd s) {
  if (s.hi >= 15.0) {
    return (s - 0.5) * log_dd(s) - s + (dd{log_sqrt_2pi, log_sqrt_2pi_low} + zlgbern(s.hi));
  }
  // digamma(s) ~ ln s - 1/(2s) to 1/(12 s^2); lo is at most 1.1e-16 s.
  const double correction = s.lo == 0 ? 0.0 : (std::log(s.hi) - 0.5 / s.hi) * s.lo;
  return dd{zlgamma(s.hi), 0} + correction;
}

double exp_dd(dd v, double factor) {
  if (v.hi > -708.0 && v.hi < 709.0) return factor * std::exp(v.hi) * (1.0 + v.lo);
  if (!(factor > 0)) return factor == 0 ? 0.0 : factor * exp_dd(v);
  dd l = v + std::log(factor);
  if (l.hi >= -708.0) return std::exp(l.hi) * (1.0 + l.lo);
  if (l.hi < -746.0) return 0.0;
  // Formed at a scale of 2^128 and scaled once, so a subnormal result is
  // rounded once.
  l = l + ln2 * 128.0;
  return std::ldexp(std::exp(l.hi) * (1.0 + l.lo), -128);
}

}  // namespace detail

double zlgbern(double x) {
  const double u = 1.0 / x, u2 = u * u;
  return u *
         (1.0 / 12 + u2 * (-1.0 / 360 +
                           u2 * (1.0 / 1260 + u2 * (-1.0 / 1680 + u2 * (1.0 / 1188 - u2 * 691.0 / 360360)))));
}

double zlgamma(double x) {
  if (!(x > 0)) return -99.0;
  if (std::fabs(x - 1.0) < epsilon || std::fabs(x - 2.0) < epsilon) return 0.0;
  if (x >= 15.0) return (x - 0.5) * std::log(x) - x + log_sqrt_2pi + zlgbern(x);
  double t = x, m = 1.0;
  while (t > 2.0) {
    t -= 1.0;
    m *= t;
  }
  double log_m = std::log(m);
  double z_low = t - 1.0, z_high = t - 2.0;
  if (x < 1.0) {
    // Below 1 the shift to x + 1 would round x away, and ln(1/x) would
    // round too: both are taken from x itself (x - 1 is exact for x >= 1/2),
    // which keeps ln Gamma(x) ~ 0.58 (1 - x) accurate just below 1.
    t = x + 1.0;
    log_m = x < 0.5 ? -std::log(x) : -zln1px(x - 1.0);
    z_low = x;
    z_high = x - 1.0;
  }
  if (std::fabs(x - std::floor(x) - 0.5) < epsilon) return log_m - 0.12078223763524522;
  if (t < 1.5) {
    const double z = z_low;
    const double n =
        -0.5772156649015329 +
        z * (-0.8017986934675778 +
             z * (0.2079812846119617 +
                  z * (0.7494577256954738 +
                       z * (0.36252537533106266 + z * (0.05692342633165193 + z * 0.002126546376940967)))));
    const double d =
        1.0 +
        z * (2.8139668163177345 +
             z * (2.9550965510668346 +
                  z * (1.4276752135116328 +
                       z * (0.31469269123782706 + z * (0.026724016735058816 + z * 0.0005124543681927987)))));
    return log_m + z * n / d;
  }
  const double z = z_high;
  const double n =
      0.42278433509846713 +
      z * (0.9712118746069075 +
           z * (0.8058203645027399 +
                z * (0.3098673634213962 +
                     z * (0.05678875296955259 + z * (0.004410493669232917 + z * 9.627912858833401e-05)))));
  const double d =
      1.0 +
      z * (1.5344580849517535 +
           z * (0.8949255863507323 +
                z * (0.24611091348667924 +
                     z * (0.03194668377437606 + z * (0.0016767266689027731 + z * 2.1326962979603636e-05)))));
  return log_m + z * n / d;
}

double wilhil(double a, double x, double* q) {
  const double r = x / a;
  if (r > 1000.0) {
    *q = 0.0;
    return 1.0;
  }
  if (r < 0.001) {
    *q = 1.0;
    return 0.0;
  }
  const double nine_a = 9.0 * a, root = std::sqrt(nine_a);
  const double z = (std::cbrt(r) - (1.0 - 1.0 / nine_a)) * root;
  const double z2 = z * z;
  const double k = 0.3989422804014327 * std::exp(-z2 / 2.0) *
                   ((z2 / 3.0 - 1.0) * z / 4.0 - (7.0 - (z2 + 4.0) * z2) / (15.0 * root)) / nine_a;
  const double t = zprbnrm(-std::fabs(z));
  double p;
  if (z <= 0) {
    p = t + k;
    *q = 1.0 - p;
  } else {
    *q = t - k;
    p = 1.0 - *q;
  }
  return p;
}

std::int32_t zigamma(double x, double a, double* p, double* q, double* density) {
  if (a < 0 || x < 0) return fail(p, q, density);
  if (a == 0) {
    *p = 1.0;
    *q = 0.0;
    *density = 0.0;
    return 0;
  }
  if (x == 0) {
    *p = 0.0;
    *q = 1.0;
    *density = a == 1.0 ? 1.0 : 0.0;
    return 0;
  }
  // A shape below 1 is raised by one for the series of the lower tail,
  // P(a, x) = P(a + 1, x) + x^a e^-x/Gamma(a + 1). The upper tail takes its
  // fraction at a itself: Q(a + 1, x) - x^a e^-x/Gamma(a + 1) would cancel
  // to about a/x of its terms (1e-13 at x = 600).
  const bool lower_side = x <= (a < 1.0 ? a + 1.0 : a) || x <= 1.0;
  const bool shifted = a < 1.0 && lower_side;
  const double aw = shifted ? a + 1.0 : a;
  detail::dd log_density;
  if (aw >= 10.0) {  // never shifted
    const gamma_ratio ratio = make_gamma_ratio(x, aw);
    log_density = large_shape_log_density(ratio, aw);
    // A large shape near its mean: the series and the fractions need a
    // number of terms growing with sqrt(a), and Wilson-Hilferty leaves an
    // error of order a^-1.5; the uniform expansion is exact to rounding there.
    if (temme(ratio, aw, p, q)) {
      *density = detail::exp_dd(log_density);
      return 0;
    }
  } else {
    log_density = shifted ? gamma_log_density_dd(x, aw, a) : gamma_log_density_dd(x, aw);
  }
  // Below e^-1000 the density leaves the lower tail, at most a few hundred
  // times it (sqrt(a) next to the mean), nothing a double can hold: P is 0
  // without the series or fraction, which need not settle that far out.
  if (lower_side && log_density.hi < -1000.0) {
    *p = 0.0;
    *q = 1.0;
    *density = 0.0;
    return 0;
  }
  double g = 0;
  int rc;
  if (aw >= 1e9) {
    if (std::fabs(x - aw) <= 0.7 * std::sqrt(aw) + 0.02 * aw) {
      double wq = 0;
      const double wp = wilhil(aw, x, &wq);
      if (wp <= wq) {
        *p = wp;
        *q = 1.0 - wp;
      } else {
        *q = wq;
        *p = 1.0 - wq;
      }
      *density = detail::exp_dd(log_density);
      return 0;
    }
    rc = lower_side ? fraction_for_p(x, aw, &g, 1001) : fraction_for_q(x, aw, &g, 1001);
  } else {
    rc = lower_side ? series(x, aw, &g, fraction_tolerance) : fraction_for_q(x, aw, &g, 1001);
  }
  if (rc != 0) return fail(p, q, density);

  // g e^(log density) from the pair: its rounding would be multiplied in.
  double tail = detail::exp_dd(log_density, g);
  double d = log_density.hi < -709.78271289339  ? 0.0
             : log_density.hi > 709.78271289339 ? 1.7976931348623157e308
                                                : detail::exp_dd(log_density);
  if (shifted) {
    tail = tail + d;
    d = d / x * a;  // a/x first would overflow for x below 1e-308
  }
  if (tail < 0) tail = 0;
  if (tail > 1) tail = 1;
  if (lower_side) {
    *p = tail;
    double spread = 1.0;
    const double direct = shifted && tail > 0.5 ? small_shape_upper_tail(x, a, &spread) : 0.0;
    *q = spread < tail ? direct : 1.0 - tail;
  } else {
    *q = tail;
    *p = 1.0 - tail;
  }
  *density = d;
  return 0;
}

double zpgx2f(double x, double n) {
  double p, q, d;
  if (zigamma(x / 2.0, n / 2.0, &p, &q, &d) != 0) return missing_value();
  return q;
}

double zpgx2(double x, std::int32_t n) { return zpgx2f(x, static_cast<double>(n)); }

// ------------------------------------------------------------------
// Log-scale front end. Probabilities are carried as logarithms so that
// tails far below the smallest double keep their value.

namespace {

constexpr double largest = 1.7976931348623157e308;

// ln(1 - e^t) for a log probability t.
double log_complement(double t) { return zln1px(-std::exp(t)); }

// ln of e^t - e^d, for a log tail t above d.
double log_difference(double t, double d) { return t + zln1px(-std::exp(d - t)); }

// The log density with its limits at x = 0.
std::int32_t zldngam(double x, double a, double* log_density) {
  if (!(a > 0) || !(x >= 0)) return 1;
  if (x == 0) {
    *log_density = a > 1 ? -largest : a == 1 ? 0.0 : largest;
    return 0;
  }
  *log_density = gamma_log_density(x, a);
  return 0;
}

// Q by its asymptotic series for x far above a.
std::int32_t zasgam(double x, double a, double* log_p, double* log_q) {
  double term = 1, sum = 1;
  for (int k = 1; k <= 100; ++k) {
    term *= (a - k) / x;
    sum += term;
    if (std::fabs(term) <= 1e-12 * std::fabs(sum)) {
      *log_q = gamma_log_density(x, a) + std::log(sum);
      *log_p = log_complement(*log_q);
      return 0;
    }
  }
  return 1;
}

// Wilson-Hilferty in logarithms.
void lwilhil(double a, double x, double* log_p, double* log_q) {
  const double r = x / a;
  if (r > 1000.0) {
    *log_p = 0;
    *log_q = -largest;
    return;
  }
  if (r < 0.001) {
    *log_p = -largest;
    *log_q = 0;
    return;
  }
  const double nine_a = 9.0 * a, root = std::sqrt(nine_a);
  const double z = (std::cbrt(r) - (1.0 - 1.0 / nine_a)) * root;
  const double z2 = z * z;
  double lc = 0, ls = 0, ld = 0;
  zlognrm(-std::fabs(z), &lc, &ls, &ld);
  const double k =
      std::exp(ld) * ((z2 / 3.0 - 1.0) * z / 4.0 - (7.0 - (z2 + 4.0) * z2) / (15.0 * root)) / nine_a;
  if (z <= 0) {
    *log_p = lc + zln1px(k / std::exp(lc));
    *log_q = log_complement(*log_p);
  } else {
    *log_q = lc + zln1px(-k / std::exp(lc));
    *log_p = log_complement(*log_q);
  }
}

// The branches of zigamma with the prefactor taken as its logarithm.
// As there, a shape below 1 is raised by one for the lower series only; the
// upper fraction is taken at a itself, since Q(a + 1, x) less the density
// term keeps only about a/x of its digits (none at all for a = 1e-9).
std::int32_t zbsgam(double x, double a, double tolerance, double* log_p, double* log_q) {
  const bool lower_side = x <= (a < 1.0 ? a + 1.0 : a) || x <= 1.0;
  const bool shifted = a < 1.0 && lower_side;
  const double aw = shifted ? a + 1.0 : a;
  const double log_density = gamma_log_density(x, aw);
  double g = 0;
  int rc;
  if (aw >= 1e9) {
    if (std::fabs(x - aw) <= 0.7 * std::sqrt(aw) + 0.02 * aw) {
      lwilhil(aw, x, log_p, log_q);
      return 0;
    }
    rc = lower_side ? fraction_for_p(x, aw, &g, 1000) : fraction_for_q(x, aw, &g, 1000);
  } else {
    rc = lower_side ? series(x, aw, &g, tolerance) : fraction_for_q(x, aw, &g, 1000);
  }
  if (rc != 0 || !(g > 0)) return 1;
  double tail = std::log(g) + log_density;
  if (shifted) tail = zlnSumOfExp(tail, log_density);
  double spread = 1.0;
  const double direct = shifted && tail > -0.6931471805599453 ? small_shape_upper_tail(x, a, &spread) : 0.0;
  if (spread < std::exp(tail)) {  // Q directly, and ln P from it
    *log_q = std::log(direct);
    *log_p = zln1px(-direct);
  } else if (lower_side) {
    *log_p = tail;
    *log_q = log_complement(tail);
  } else {
    *log_q = tail;
    *log_p = log_complement(tail);
  }
  return 0;
}

struct gamma_integrand_context {
  double shape;
  quadrature_request* request;
};

// t^(a-1) e^-t divided by e^E, raising E as the values grow.
int fntrgam(double t, void* context, double* value) {
  auto* c = static_cast<gamma_integrand_context*>(context);
  const double v = (c->shape - 1.0) * std::log(t) - t;
  if (v > c->request->running_exponent) {
    if (!(std::fabs(v) <= 2147483647.0)) return 1;
    c->request->running_exponent = static_cast<std::int32_t>(v);
  }
  *value = std::exp(v - c->request->running_exponent);
  return 0;
}

// log Q by integrating the density over [x, infinity).
std::int32_t zintgam(double x, double a, double tolerance, double* log_p, double* log_q) {
  // The shift by one only where t^(a-1) is steep enough near x to matter.
  const bool shifted = a < 1.0 && x <= 1.0;
  const double aw = shifted ? a + 1.0 : a;
  quadrature_request rq{};
  gamma_integrand_context context{aw, &rq};
  rq.tolerance = tolerance;
  rq.lower = x;
  rq.range_kind = 2;
  rq.test_mode = 1;
  rq.max_halvings = 30;
  rq.log_scaling = 1;
  rq.log_base = 2.718281828459045;
  rq.running_exponent = -2147483647;
  rq.scaled_exponent = -2147483647;
  rq.small_value_stop = 1;
  rq.end_status = 1;
  rq.initial_step = 1.0 / (std::log(aw) > 1.0 ? std::log(aw) : 1.0);
  double centre = aw - 1.0 > 0 ? aw - 1.0 : 0.0;
  if (centre < x) centre = x * (1.0 + 1.0 / aw);
  rq.centre = centre;
  rq.integrand = fntrgam;
  rq.context = &context;
  double integral = 0;
  if (zhrdys(&rq, &integral) != 0 || !(integral > 0)) return 1;
  double tail = std::log(integral) + rq.running_exponent - zlgamma(aw);
  if (shifted) tail = log_difference(tail, gamma_log_density(x, aw));
  *log_q = tail;
  *log_p = log_complement(tail);
  return 0;
}

std::int32_t ComputeTheProbability(gamma_log_request* rq) {
  const double x = rq->x, a = rq->a;
  if (!(x >= 0) || !(a > 1e-9)) return 1;
  if (x == 0) {
    rq->log_p = -largest;
    rq->log_q = 0;
    return zldngam(0, a, &rq->log_density);
  }
  const double tolerance = rq->tolerance > 5.551115123125785e-16 ? rq->tolerance : 5.551115123125785e-16;
  double lp = 0, lq = 0;
  bool done = x / a >= 100 && a >= 0.5 && zasgam(x, a, &lp, &lq) == 0;
  if (!done) done = zbsgam(x, a, tolerance, &lp, &lq) == 0;
  if (!done && zintgam(x, a, tolerance, &lp, &lq) != 0) return 1;
  if (lp > 0 || lq > 0 || std::isnan(lp) || std::isnan(lq)) return 1;
  rq->log_p = lp;
  rq->log_q = lq;
  return 0;
}

double ComputeTheInitialGuess(double p, double a) {
  const double u = 1.0 - 1.0 / (9.0 * a) + zprobit(p) / std::sqrt(9.0 * a);
  return u <= 0 ? 1.0 : a * u * u * u;
}

std::int32_t ComputeTheQuantile(gamma_log_request* rq) {
  const double a = rq->a, p = rq->p;
  if (!(a > 1e-9) || !(p > 0 && p <= 0.9999999894632878)) return 1;
  const double log_p = std::log(p), target = std::log(p / (1.0 - p));
  double x = ComputeTheInitialGuess(p, a);
  rq->x = x;
  if (ComputeTheProbability(rq) != 0) return 1;
  // Bracket: A the point before the last factor, B the last point.
  double xa = x, ga = rq->log_p - rq->log_q;
  const bool below = rq->log_p < log_p;
  for (int step = 0; step < 50 && (rq->log_p < log_p) == below; ++step) {
    xa = x;
    ga = rq->log_p - rq->log_q;
    x *= below ? rq->grow : rq->shrink;
    rq->x = x;
    if (ComputeTheProbability(rq) != 0) return 1;
  }
  double xb = x, gb = rq->log_p - rq->log_q;
  for (int step = 0; step < 70; ++step) {
    const double la = std::log(xa), lb = std::log(xb);
    const double next = std::exp(lb + (target - gb) * (lb - la) / (gb - ga));
    if (!(next >= 2.225073858507202e-308)) return 1;
    rq->x = next;
    if (ComputeTheProbability(rq) != 0) return 1;
    const double scale = std::fabs(next) > rq->floor ? std::fabs(next) : rq->floor;
    if (std::fabs(next - xb) < scale * 1e-7) return 0;
    xa = xb;
    ga = gb;
    xb = next;
    gb = rq->log_p - rq->log_q;
  }
  return 1;
}

}  // namespace

std::int32_t zloggam(gamma_log_request* rq) {
  if (rq->flags < 1 || rq->flags > 7) return 1;
  if (rq->tolerance < 8.881784197001256e-16 || !(rq->tolerance == rq->tolerance))
    rq->tolerance = 8.881784197001256e-16;
  const double floor = 2.225073858507202e-305 / rq->tolerance;
  if (!(rq->floor >= floor)) rq->floor = floor;
  rq->a_minus_1 = rq->a - 1.0;
  rq->grow = 1.5;
  rq->shrink = 0.7;
  if ((rq->flags & 4) != 0) return ComputeTheQuantile(rq);
  if ((rq->flags & 1) != 0 && ComputeTheProbability(rq) != 0) return 1;
  if ((rq->flags & 2) != 0 && zldngam(rq->x, rq->a, &rq->log_density) != 0) return 1;
  return 0;
}

}  // namespace statgraph
