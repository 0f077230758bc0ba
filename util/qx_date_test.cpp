/*
 * Checks qxDate and the qx date helpers with GoogleTest: Julian day numbers against an independent
 * day count, validation messages, the empty date, rounding of the time of day, arithmetic, part
 * setters, text layouts, parsing and local-time conversions. Tests that use the local zone create
 * a ScopedTimeZone, as the QxDateZoneTest member or as a block-scoped object, and their expected
 * zone names and UTC instants follow the TZ rule passed to it. Expected values come from helpers
 * outside the code under test: Utc makes instants with timegm, DaysFromCivil counts days, and
 * PartsText turns parts into text. ThrownMessage turns a qxException into its message, so refusals
 * and successes compare as strings. Table-driven tests stream the case name or input with each
 * expectation, so a failure names its case.
 */
#include "util/qx_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "util/qx_test_env.h"

namespace {

using qx_test::ScopedTimeZone;

// US Eastern time by rule: EST, EDT from the second Sunday of March to the first
// Sunday of November.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

class QxDateZoneTest : public ::testing::Test {
 protected:
  // Built before and destroyed after each test of the fixture, so for the whole test body 14:03 on
  // 8 March 2026 reads as EDT and midnight that day as EST.
  ScopedTimeZone zone_{kEastern};
};

// timegm reads the fields as UTC whatever TZ is set, so an expected instant never depends on the
// zone under test; for example Utc(2026, 1, 15, 17, 0, 0) is noon EST.
time_t Utc(int y, int m, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Days since 1970-01-01 of a Gregorian date, by a different algorithm than the
// one under test.
long DaysFromCivil(long y, unsigned m, unsigned d) {
  // Shifts January and February into the previous year, so each year runs March to February and
  // its leap day is its last day. The era division rounds down for negative years. (153 * m' + 2)
  // / 5 gives the days before a month counted from March: April (m' = 1) gives 155 / 5 = 31. For
  // 1970-01-01 the sum before subtracting is 719468, which the last line removes to give 0.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

// The time defaults to midnight, so a date-only expectation reads 00:00:00.000; each value is
// narrowed to uint16_t, so only values that fit in it are passed.
qxDateParts Parts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  qxDateParts p;
  p.year = static_cast<uint16_t>(y);
  p.month = static_cast<uint16_t>(mo);
  p.day = static_cast<uint16_t>(d);
  p.hour = static_cast<uint16_t>(h);
  p.minute = static_cast<uint16_t>(mi);
  p.second = static_cast<uint16_t>(s);
  p.millisecond = static_cast<uint16_t>(ms);
  return p;
}

// Fixed-width text makes two parts compare as one string and shows every field on a failure; the
// year is padded to at least four digits, so 65535 prints as five.
std::string PartsText(const qxDateParts& p) {
  return qx::FormattedText("%04u-%02u-%02u %02u:%02u:%02u.%03u", p.year, p.month, p.day, p.hour,
                           p.minute, p.second, p.millisecond)
      .str();
}

// The message of the qxException that fn throws, or "<no exception>".
template <typename Fn>
std::string ThrownMessage(Fn fn) {
  // Only qxException is caught; any other exception leaves the lambda and fails the test, and a
  // call that returns normally yields the marker that the tables use for valid input.
  try {
    fn();
  } catch (const qxException& e) {
    return e.m_Message.str();
  }
  return "<no exception>";
}

TEST(QxDateTest, JulianDayNumbers) {
  // 2000-01-01 is day 2451545; 2451545 minus the 10957 days from 1970 to 2000 gives the 2440588
  // that converts DaysFromCivil counts to Julian day numbers below.
  EXPECT_EQ(qx::JulianDayNumber(2000, 1, 1), 2451545);
  EXPECT_EQ(qxDate(2000, 1, 1).GetDayNumber(), 2451545);
  // A fraction of .5 is 43,200,000 ms, so the day number plus one half reads as noon.
  EXPECT_EQ(PartsText(qxDate::FromValue(2451545.5).GetParts()), "2000-01-01 12:00:00.000");
  EXPECT_EQ(qxDate(2000, 1, 1).GetDayOfWeek(), 7);  // a Saturday
  EXPECT_EQ(qxDate(2026, 3, 8).GetDayOfWeek(), 1);  // a Sunday
}

// Every day from 1600 to 2400: the day number agrees with an independent count,
// grows by one per day, and turns back into the same parts and week day.
TEST(QxDateTest, JulianRoundTripEveryDayFrom1600To2400) {
  // The start is the independent count; the first week day comes from the code under test, so
  // later steps check the seven-day cycle rather than an absolute week day.
  long expected = DaysFromCivil(1600, 1, 1) + 2440588;
  int weekDay = qxDate(1600, 1, 1).GetDayOfWeek();
  long checked = 0;
  for (int y = 1600; y <= 2400; ++y) {
    for (int m = 1; m <= 12; ++m) {
      const int days = qx::GetDaysInMonthOfYear(m, y);
      for (int d = 1; d <= days; ++d) {
        // A time of 13:14:15.016 shows that GetDayNumber ignores the fraction and that the parts,
        // time included, survive the round trip.
        const qxDate date(y, m, d, 13, 14, 15, 16);
        ASSERT_EQ(date.GetDayNumber(), expected) << y << "-" << m << "-" << d;
        ASSERT_EQ(qx::JulianDayNumber(y, m, d), DaysFromCivil(y, m, d) + 2440588);
        ASSERT_EQ(date.GetParts(), Parts(y, m, d, 13, 14, 15, 16)) << y << "-" << m << "-" << d;
        ASSERT_EQ(date.GetDayOfWeek(), weekDay) << y << "-" << m << "-" << d;
        ++expected;
        // Cycles 1 to 7 and wraps 7 (Saturday) back to 1 (Sunday).
        weekDay = weekDay % 7 + 1;
        ++checked;
      }
    }
  }
  // 801 years of 365 days plus 195 leap days (201 years divisible by 4, less 1700, 1800, 1900,
  // 2100, 2200 and 2300) make 292,560 days, so no day was skipped or visited twice.
  EXPECT_EQ(checked, DaysFromCivil(2401, 1, 1) - DaysFromCivil(1600, 1, 1));
}

TEST(QxDateTest, FractionRoundingTo2400CarriesIntoNextDay) {
  // 0.4 ms before midnight: the rounded milliseconds make a whole day.
  const double almostOneDay = 1 - 0.0004 / 86400;
  const qxDate lateEvening = qxDate::FromValue(2451545 + almostOneDay);
  // Checks that the carry into the next day comes from rounding the parts and not from a value
  // already at the next day number.
  ASSERT_LT(lateEvening.GetValue(), 2451546);
  EXPECT_EQ(PartsText(lateEvening.GetParts()), "2000-01-02 00:00:00.000");
  EXPECT_DOUBLE_EQ(lateEvening.ToYmdNumber(), 20000102);
  // 86,399,999.4 ms rounds down to 86,399,999, which stays on its day as 23:59:59.999.
  const qxDate lastMillisecond = qxDate::FromValue(2451545 + 86399999.4 / 86400000);
  EXPECT_EQ(PartsText(lastMillisecond.GetParts()), "2000-01-01 23:59:59.999");
  // The carry crosses a year end too, and the text never reads 24:00.
  const qxDate newYear = qxDate::FromValue(qx::JulianDayNumber(1999, 12, 31) + almostOneDay);
  // The day number comes from the integer part and stays on 31 December, while the rounded parts
  // carry into the next year; at this edge the two disagree.
  EXPECT_EQ(newYear.GetDayNumber(), qx::JulianDayNumber(1999, 12, 31));
  EXPECT_EQ(PartsText(newYear.GetParts()), "2000-01-01 00:00:00.000");
  EXPECT_EQ(newYear.FormatDate(1, '\0', true).str(), "2000-01-01T00:00:00.000");
}

// The milliseconds and the seconds of the day are the day's fraction in that unit,
// rounded, both alike: the end of a day reads as a whole day, also on the last day
// there is, and is never carried into the next.
TEST(QxDateTest, MillisecondsAndSecondsOfTheDayAreTheFractionRounded) {
  const double lastDay = static_cast<double>(qx::JulianDayNumber(65535, 12, 31));
  // Milliseconds round the fraction times 86,400,000 and seconds round it times 86,400, each on
  // its own: 0.5006 s gives 501 ms and 1 s, 86,399,999.4 ms gives 86,399,999 ms but 86,399.9999 s
  // rounds to 86,400. The end of the last day is the largest double below the day after
  // 65535-12-31, still a date, and reads as a whole day rather than carrying into the next.
  const struct {
    const char* name;
    double value;
    long milliseconds;
    long seconds;
  } cases[] = {
      {"midnight", 2451545, 0, 0},
      {"noon", 2451545.5, 43200000, 43200},
      {"0.4 ms after midnight", 2451545 + 0.0004 / 86400, 0, 0},
      {"0.6 ms after midnight", 2451545 + 0.0006 / 86400, 1, 0},
      {"half a second less 0.6 ms", 2451545 + 0.4994 / 86400, 499, 0},
      {"just over half a second", 2451545 + 0.5006 / 86400, 501, 1},
      {"23:59:59.4", 2451545 + 86399.4 / 86400, 86399400, 86399},
      {"the last millisecond", 2451545 + 86399999.4 / 86400000, 86399999, 86400},
      {"0.4 ms before midnight", 2451545 + 1 - 0.0004 / 86400, 86400000, 86400},
      {"the end of the last day", std::nextafter(lastDay + 1, 0.0), 86400000, 86400},
      {"empty", 0, 0, 0},
  };
  // Each case checks both units, so a rounding that is right in one unit and wrong in the other
  // fails with the case name.
  for (const auto& c : cases) {
    const qxDate d = qxDate::FromValue(c.value);
    EXPECT_EQ(d.GetMillisecondsOfDay(), c.milliseconds) << c.name;
    EXPECT_EQ(d.GetSecondsOfDay(), c.seconds) << c.name;
  }
}

TEST(QxDateTest, Validation) {
  // Case 2026-13-0 reports the month, not the day, following the order of checks in
  // ValidateDateParts. The month -1 and the year 70000 appear in their messages as passed, not as
  // 16-bit wrapped values. The last two cases bound the range, 1 January of year 1 and the last
  // millisecond of 65535, and must not throw.
  struct Case {
    int y, mo, d, h, mi, s, ms;
    const char* message;
  } cases[] = {
      {2000, 2, 29, 0, 0, 0, 0, "<no exception>"},
      {1900, 2, 29, 0, 0, 0, 0, "Invalid day: 29, valid days in Feb: 1 through 28."},
      {0, 1, 1, 0, 0, 0, 0, "Year cannot be zero."},
      {2026, 0, 1, 0, 0, 0, 0, "Invalid month: 0, valid months: 1 through 12."},
      {2026, 13, 0, 0, 0, 0, 0, "Invalid month: 13, valid months: 1 through 12."},
      {2026, 1, 0, 0, 0, 0, 0, "Invalid day: 0, valid days in Jan: 1 through 31."},
      {2026, 4, 31, 0, 0, 0, 0, "Invalid day: 31, valid days in Apr: 1 through 30."},
      {2026, 1, 1, 24, 0, 0, 0, "Invalid hour: 24, valid hours: 0 through 23."},
      {2026, 1, 1, 0, 60, 0, 0, "Invalid minute: 60, valid minutes: 0 through 59."},
      {2026, 1, 1, 0, 0, 60, 0, "Invalid second: 60, valid seconds: 0 through 59."},
      {2026, 1, 1, 0, 0, 0, 1000,
       "Invalid millisecond: 1000, valid milliseconds: 0 through 999."},
      {2026, -1, 1, 0, 0, 0, 0, "Invalid month: -1, valid months: 1 through 12."},
      {70000, 1, 1, 0, 0, 0, 0, "Invalid year: 70000, valid years: 1 through 65535."},
      {65535, 12, 31, 23, 59, 59, 999, "<no exception>"},
      {1, 1, 1, 0, 0, 0, 0, "<no exception>"},
  };
  for (const Case& c : cases) {
    // The temporary date is built only for its validation; ThrownMessage returns the marker when
    // nothing throws.
    EXPECT_EQ(ThrownMessage([&] { qxDate(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms); }), c.message)
        << c.y << "-" << c.mo << "-" << c.d;
  }
  // Calling ValidateDateParts directly gives the same message as the constructor for the same
  // parts.
  EXPECT_EQ(ThrownMessage([] { qx::ValidateDateParts(Parts(2026, 2, 29)); }),
            "Invalid day: 29, valid days in Feb: 1 through 28.");
  EXPECT_EQ(ThrownMessage([] { qx::GetDaysInMonth(13, false); }),
            "Index (13) is an invalid eMonths enum.");
  EXPECT_EQ(qx::GetDaysInMonth(2, true), 29);
  // 2100 is a century not divisible by 400, so it is not leap; 2400 is divisible by 400 and is
  // leap.
  EXPECT_EQ(qx::GetDaysInMonthOfYear(2, 2100), 28);
  EXPECT_EQ(qx::GetDaysInMonthOfYear(2, 2400), 29);
}

// 0 or less is empty; a value the parts cannot express (before year 1, after year
// 65535) is never held: it gives the empty date.
TEST(QxDateTest, EmptyDates) {
  const double firstDay = static_cast<double>(qx::JulianDayNumber(1, 1, 1));
  const double lastDay = static_cast<double>(qx::JulianDayNumber(65535, 12, 31));
  // Each value is refused for a different reason: zero, negative, positive but before year 1 (100
  // and the double just below the first day), the day after the last, far beyond it, and NaN.
  for (double value : {0.0, -5.0, 100.0, std::nextafter(firstDay, 0.0), lastDay + 1, 1e12,
                       std::numeric_limits<double>::quiet_NaN()}) {
    qxDate d = qxDate::FromValue(value);
    EXPECT_TRUE(d.IsEmpty()) << value;
    // Checks "not greater than 0" rather than equality, so it holds whether the stored value is 0,
    // negative or NaN.
    EXPECT_FALSE(d.GetValue() > 0) << value;
    EXPECT_EQ(d.GetParts(), qxDateParts()) << value;
    EXPECT_EQ(d.GetDayOfWeek(), 0);
    EXPECT_EQ(d.GetDayOfYear(), 0);
    EXPECT_FALSE(d.IsWeekday());
    EXPECT_FALSE(d.IsWeekend());
    EXPECT_FALSE(d.HasNoTime());
    EXPECT_EQ(d.Format(6, 6, '-', ':', " ", true, true).str(), "");
    EXPECT_EQ(d.ToIso8601().str(), "");
    time_t t = 0;
    EXPECT_FALSE(d.GetTimeT(&t));
    // Chained arithmetic and a part setter on the empty date must neither throw nor make the date
    // non-empty.
    d.AddDays(5).AddHours(2);
    d.SetHour(3);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(d.GetDayDifference(qxDate(2000, 1, 1)), 0);
  }

  // The first and the last day are dates; arithmetic that leaves them empties the date.
  EXPECT_EQ(PartsText(qxDate::FromValue(firstDay).GetParts()), "0001-01-01 00:00:00.000");
  // Half a day past the last day number still reads as noon of 65535-12-31, so that whole day is a
  // date.
  EXPECT_EQ(PartsText(qxDate::FromValue(lastDay + 0.5).GetParts()), "65535-12-31 12:00:00.000");
  // Every way out of the range must leave a value of exactly 0, not merely an empty date, both
  // when subtracting and when adding.
  const struct {
    const char* name;
    qxDate date;
  } leaving[] = {
      {"a day before the first", qxDate(1, 1, 1) - 1},
      {"a millisecond before the first", qxDate(1, 1, 1).AddMilliseconds(-1)},
      {"a day after the last", qxDate(65535, 12, 31) + 1},
      {"a day of hours after the last", qxDate(65535, 12, 31, 12).AddHours(12)},
      {"SubtractDays past the first", qxDate(1, 1, 2).SubtractDays(2)},
  };
  for (const auto& c : leaving) {
    EXPECT_TRUE(c.date.IsEmpty()) << c.name;
    EXPECT_EQ(c.date.GetValue(), 0) << c.name;
  }
  // One day back from 2 January of year 1 lands on the first day, which is kept, so the lower
  // bound is inclusive.
  EXPECT_FALSE((qxDate(1, 1, 2) - 1).IsEmpty());
}

TEST(QxDateTest, Accessors) {
  const qxDate d(2026, 3, 8, 12, 0, 0, 0);
  // 31 (January) + 28 (February) + 8 gives day 67 of 2026.
  EXPECT_EQ(d.GetDayOfYear(), 67);
  EXPECT_EQ(d.GetDaysInYear(), 365);
  EXPECT_EQ(qxDate(2024, 12, 31).GetDayOfYear(), 366);
  EXPECT_EQ(qxDate(2024, 6, 1).GetDaysInYear(), 366);
  EXPECT_TRUE(qxDate(2024, 6, 1).IsLeapYear());
  EXPECT_FALSE(d.IsLeapYear());
  EXPECT_EQ(PartsText(d.GetLastDayOfYear().GetParts()), "2026-12-31 00:00:00.000");
  EXPECT_EQ(d.GetPreviousYear(), 2025);
  EXPECT_EQ(d.GetNextYear(), 2027);
  EXPECT_EQ(d.GetTwoDigitYear(), 26);
  // The century is given as its first year, 2000, not as 20 or 21.
  EXPECT_EQ(d.GetCentury(), 2000);
  EXPECT_EQ(d.GetMillisecondsOfDay(), 43200000);
  EXPECT_EQ(d.GetSecondsOfDay(), 43200);
  EXPECT_DOUBLE_EQ(d.GetDayFraction(), 0.5);
  EXPECT_FALSE(d.HasNoTime());
  EXPECT_TRUE(qxDate(2026, 3, 8).HasNoTime());
  EXPECT_DOUBLE_EQ(d.ToYmdNumber(), 20260308.5);
  EXPECT_TRUE(d.IsWeekend());
  EXPECT_TRUE(qxDate(2026, 3, 9).IsWeekday());
  EXPECT_EQ(d.GetDayName(1).str(), "Sunday");
  EXPECT_EQ(d.GetDayName(2).str(), "Sun");
  EXPECT_EQ(d.GetDayName(3).str(), "S");
  EXPECT_EQ(d.GetMonthName(1).str(), "March");
  EXPECT_EQ(qx::GetMonthName(13, 1).str(), "");
  EXPECT_EQ(qx::GetMonthName(9, 2).str(), "Sep");
  EXPECT_EQ(qx::GetDayName(0, 1).str(), "");
  // Keys of both name maps are lower case; the short map holds the 12 three-letter names.
  EXPECT_EQ(qx::FullMonthNames().at(qxString("september")), 9);
  EXPECT_EQ(qx::ShortMonthNames().at(qxString("dec")), 12);
  EXPECT_EQ(qx::ShortMonthNames().size(), 12u);

  qxDate last(2026, 5, 5);
  last.SetToLastDayOfYear();
  EXPECT_EQ(PartsText(last.GetParts()), "2026-12-31 00:00:00.000");
}

TEST(QxDateTest, Arithmetic) {
  qxDate d = qxDate::FromValue(2451545.5);
  // From noon (.5), minus 3 hours gives .375 (09:00); AddHours(3, false) subtracts 3 more, giving
  // .25 (06:00). Both are exact binary fractions, so they compare without rounding.
  d.AddHours(-3);
  EXPECT_DOUBLE_EQ(d.GetValue(), 2451545.375);
  d.AddHours(3, false);
  EXPECT_DOUBLE_EQ(d.GetValue(), 2451545.25);
  // 06:00 plus 90 minutes is 07:30, through the 1440 units per day of AddMinutes.
  d.AddMinutes(90);
  EXPECT_EQ(PartsText(d.GetParts()), "2000-01-01 07:30:00.000");
  d.AddSeconds(30).AddMilliseconds(250);
  EXPECT_EQ(PartsText(d.GetParts()), "2000-01-01 07:30:30.250");

  qxDate e(1999, 12, 31);
  e.NextDay();
  EXPECT_EQ(PartsText(e.GetParts()), "2000-01-01 00:00:00.000");
  // PreviousDay returns to 1999-12-31, then 30 days back reaches 1999-12-01.
  e.PreviousDay().SubtractDays(30);
  EXPECT_EQ(PartsText(e.GetParts()), "1999-12-01 00:00:00.000");
  // 31 days of December reach 1 January, 31 more 1 February, and 29 of leap February 1 March: 91
  // in all.
  EXPECT_EQ(PartsText((e + 91).GetParts()), "2000-03-01 00:00:00.000");
  EXPECT_EQ(PartsText((e - 1).GetParts()), "1999-11-30 00:00:00.000");
  // The difference is absolute, so both orders give 91.
  EXPECT_EQ(e.GetDayDifference(e + 91), 91);
  EXPECT_EQ((e + 91).GetDayDifference(e), 91);
  EXPECT_EQ(e.Compare(e + 1), -1);
  EXPECT_EQ((e + 1).Compare(e), 1);
  // Equal day and midnight time compare as 0.
  EXPECT_EQ(e.Compare(qxDate(1999, 12, 1)), 0);
}

TEST(QxDateTest, SettingParts) {
  qxDate d(2000, 2, 29, 10, 20, 30, 400);
  // Each setter checks the whole date with the other parts as they stand, so 29 February refuses a
  // year that is not leap.
  EXPECT_EQ(ThrownMessage([&] { d.SetYear(2001); }),
            "Invalid day: 29, valid days in Feb: 1 through 28.");
  d.SetYear(2004);
  d.SetMonth(3);
  d.SetDay(1);
  d.SetHour(23);
  d.SetMinute(0);
  d.SetSecond(5);
  d.SetMillisecond(6);
  EXPECT_EQ(PartsText(d.GetParts()), "2004-03-01 23:00:05.006");
  EXPECT_EQ(ThrownMessage([&] { d.SetHour(24); }), "Invalid hour: 24, valid hours: 0 through 23.");

  qxDate t(2026, 3, 8, 1, 2, 3, 4);
  // 1.0 would be a whole day, so it is ignored along with negatives and leaves 01:02:03.004.
  t.SetTimeOfDay(1.0);  // ignored
  EXPECT_EQ(PartsText(t.GetParts()), "2026-03-08 01:02:03.004");
  t.SetTimeOfDay(-0.5);  // ignored
  EXPECT_EQ(PartsText(t.GetParts()), "2026-03-08 01:02:03.004");
  t.SetTimeOfDay(0.5);
  EXPECT_EQ(PartsText(t.GetParts()), "2026-03-08 12:00:00.000");
  // 0.99999999999 of a day is 86,399,999.999 ms, which would round to a whole day; the time is
  // held at 23:59:59.999 on the same date instead.
  t.SetTimeOfDay(0.99999999999);  // stays on its day
  EXPECT_EQ(PartsText(t.GetParts()), "2026-03-08 23:59:59.999");
  t.SetTimeOfDay(0);
  EXPECT_TRUE(t.HasNoTime());
  EXPECT_EQ(PartsText(t.GetParts()), "2026-03-08 00:00:00.000");
}

TEST_F(QxDateZoneTest, FormatLayouts) {
  // 14:03 falls after the change to daylight time at 02:00 local on 8 March 2026, while midnight
  // that day falls before it.
  const qxDate d(2026, 3, 8, 14, 3, 9, 7);  // a Sunday, after the change to EDT
  const qxDate midnight(2026, 3, 8);        // still EST
  const qxDate earlyMorning(2026, 3, 8, 0, 30, 0, 0);
  // Type 1 ignores the separators and the text between date and time but follows the padding flags
  // ("14:3:9.7"). Type 2 with no time separator and a null between joins the time straight on.
  // Types 10 and 13 put the day before the month after the year; types 30 and 35 print an unpadded
  // time even with padding on. Date type 36 and time type 9 give the empty text. 00:30 in 12-hour
  // form reads 12:30 am.
  struct Case {
    const qxDate* date;
    int dateType, timeType;
    char dateSep, timeSep;
    const char* between;
    bool padDate, padTime;
    const char* text;
  } cases[] = {
      {&d, 1, 0, '\0', '\0', nullptr, true, true, "2026-03-08T14:03:09.007"},
      {&d, 1, 0, '/', '.', " at ", false, false, "2026-03-08T14:3:9.7"},
      {&d, 5, 0, '/', '\0', nullptr, true, true, "03/08/2026"},
      {&d, 9, 0, '-', '\0', nullptr, true, true, "2026-03-08"},
      {&d, 2, 0, '/', '\0', nullptr, false, true, "3/8/2026140309"},
      {&d, 2, 2, '/', ':', " ", true, true, "03/08/2026 02:03:09 pm"},
      {&d, 6, 6, '-', ':', " ", true, true, "2026-03-08 14:03:09"},
      {&d, 7, 6, '-', ':', " ", true, true, "2026-03-08 14:03"},
      {&d, 8, 6, '-', ':', " ", true, true, "2026-03-08 14"},
      {&d, 10, 0, '.', ':', " ", true, true, "2026.08.03 14:03:09"},
      {&d, 14, 0, '/', ':', " ", false, false, "8/3/2026 14:3:9"},
      {&d, 17, 0, '/', ':', " ", true, true, "08/03/2026"},
      {&d, 13, 0, '\0', ':', " ", true, true, "20260803"},
      {&d, 18, 0, '\0', ':', " ", true, true, "Mar 8 2026 14:03:09 EDT"},
      {&d, 19, 0, '\0', ':', " ", true, true, "Mar 8 2026 14:03:09"},
      {&d, 21, 3, '\0', ':', " ", true, true, "Mar 8 2026 02:03 pm"},
      {&d, 23, 0, '\0', ':', " ", true, true, "Mar 8 2026 14"},
      {&d, 24, 0, '\0', ':', " ", true, true, "Mar 8 2026 EDT"},
      {&midnight, 24, 0, '\0', ':', " ", true, true, "Mar 8 2026 EST"},
      {&d, 25, 0, '\0', ':', " ", true, true, "Mar 8 2026"},
      {&d, 26, 0, '\0', ':', " ", true, true, "Sun, Mar 8, 2026 14:03:09"},
      {&d, 29, 0, '\0', ':', " ", true, true, "Sun, Mar 8, 2026"},
      {&d, 30, 0, '\0', ':', " ", true, true, "Sun Mar 8 14:3:9 EDT 2026"},
      {&d, 31, 3, '\0', ':', " ", true, true, "Sunday, March 8, 2026 02:03:09 pm"},
      {&d, 34, 0, '\0', ':', " ", true, true, "Sunday, March 8, 2026"},
      {&d, 35, 0, '\0', ':', " ", true, true, "Sunday March 8 14:3:9 EDT 2026"},
      {&d, 0, 1, '\0', ':', nullptr, true, true, "02:03:09.007 pm"},
      {&d, 0, 4, '\0', ':', nullptr, true, false, "2 pm"},
      {&d, 0, 5, '\0', ':', nullptr, true, true, "14:03:09.007"},
      {&d, 0, 7, '\0', '.', nullptr, true, true, "14.03"},
      {&d, 0, 8, '\0', ':', nullptr, true, true, "14"},
      {&earlyMorning, 0, 2, '\0', ':', nullptr, true, true, "12:30:00 am"},
      {&d, 0, 9, '\0', ':', nullptr, true, true, ""},
      {&d, 36, 0, '\0', ':', nullptr, true, true, ""},
  };
  // Each row streams its two format types, so a failure names the layout that broke.
  for (const Case& c : cases) {
    EXPECT_EQ(c.date->Format(c.dateType, c.timeType, c.dateSep, c.timeSep, c.between, c.padDate,
                             c.padTime)
                  .str(),
              c.text)
        << "date type " << c.dateType << ", time type " << c.timeType;
  }
  EXPECT_EQ(d.FormatDate(1, '\0', true).str(), "2026-03-08T14:03:09.007");
  // twentyFourHour false switches the same date layout to the 12-hour time with am/pm.
  EXPECT_EQ(d.FormatDateTime(6, true, '-', ':', " ", true, true).str(), "2026-03-08 14:03:09");
  EXPECT_EQ(d.FormatDateTime(6, false, '-', ':', " ", true, true).str(), "2026-03-08 02:03:09 pm");
  EXPECT_EQ(d.FormatTime(7, ':', true).str(), "14:03");
  // %j gives 067, the same day of year as GetDayOfYear for this date.
  EXPECT_EQ(d.FormatStrftime("%Y-%m-%d %H:%M:%S %A %j").str(), "2026-03-08 14:03:09 Sunday 067");
  EXPECT_EQ(d.ToIso8601().str(), "2026-03-08T14:03:09.007");
  // Converting to qxString and appending with += both give the ISO 8601 text.
  EXPECT_EQ(qxString(d).str(), "2026-03-08T14:03:09.007");
  qxString appended("on ");
  appended += d;
  EXPECT_EQ(appended.str(), "on 2026-03-08T14:03:09.007");
}

TEST(QxDateTest, ParseValidTexts) {
  struct Case {
    const char* text;
    int type;
    const char* parts;
  } cases[] = {
      {"20260308", 0, "2026-03-08 00:00:00.000"},
      {"20260308", 1, "2026-03-08 00:00:00.000"},
      {"2026-03-08T14:03:09.007", 1, "2026-03-08 14:03:09.007"},
      {"2026-03-08T14:03:09.007", 0, "2026-03-08 14:03:09.007"},
      {"2026/03/08T140309", 1, "2026-03-08 14:03:09.000"},
      {"20260308T14.03.09", 1, "2026-03-08 14:03:09.000"},
      {"20260308T14.03.09.123", 1, "2026-03-08 14:03:09.123"},
      // Milliseconds come only from a time longer than 11 characters.
      {"20260308T140309.123", 1, "2026-03-08 14:03:09.000"},
      {"20260308T14:03:09.12", 1, "2026-03-08 14:03:09.000"},
      {"20260308T140309.1234", 1, "2026-03-08 14:03:09.000"},
      // A time of 12 characters: every digit after the '.' is the milliseconds.
      {"20260308T140309.00012", 1, "2026-03-08 14:03:09.012"},
      {"20260308T140309.00999", 1, "2026-03-08 14:03:09.999"},
      {"2026-03-08T14:03:09.999", 0, "2026-03-08 14:03:09.999"},
      {"03/08/2026", 5, "2026-03-08 00:00:00.000"},
      {"03/08/2026", 0, "2026-03-08 00:00:00.000"},
      {"08/03/2026", 17, "2026-03-08 00:00:00.000"},
      {"2026.08.03", 13, "2026-03-08 00:00:00.000"},
      {"2026-3-8", 9, "2026-03-08 00:00:00.000"},
      {"03082026", 5, "2026-03-08 00:00:00.000"},
      {"20260308", 9, "2026-03-08 00:00:00.000"},
      {"20260803", 13, "2026-03-08 00:00:00.000"},
      {"08032026", 17, "2026-03-08 00:00:00.000"},
      {"03082026140309", 2, "2026-03-08 14:03:09.000"},
      {"20260308140309", 6, "2026-03-08 14:03:09.000"},
      {"03/08/2026 14:03:09", 2, "2026-03-08 14:03:09.000"},
      {"03/08/2026 14:03:09", 0, "2026-03-08 14:03:09.000"},
      {"03/08/2026 02:03:09 pm", 2, "2026-03-08 14:03:09.000"},
      {"03/08/2026 12:03:09 AM", 2, "2026-03-08 00:03:09.000"},
      {"03/08/2026 14:03", 3, "2026-03-08 14:03:00.000"},
      {"2026-03-08 7", 8, "2026-03-08 07:00:00.000"},
      {"Mar 8 2026", 24, "2026-03-08 00:00:00.000"},
      {"March 8 2026 14:03:09", 18, "2026-03-08 14:03:09.000"},
      {"mar 8 2026 2:03:09 PM", 19, "2026-03-08 14:03:09.000"},
      {"Mar 8 2026 14:03:09 EDT", 18, "2026-03-08 14:03:09.000"},
      {"3 8 2026", 25, "2026-03-08 00:00:00.000"},
      {"Sun, Mar 8, 2026", 29, "2026-03-08 00:00:00.000"},
      {"Sun, Mar 8, 2026", 0, "2026-03-08 00:00:00.000"},
      {"Sunday, March 8, 2026 14:03:09", 31, "2026-03-08 14:03:09.000"},
      {"Sun, Mar 8, 2026 2:03:09 pm", 26, "2026-03-08 14:03:09.000"},
      {"Sun Mar 08 14:03:09 EST 2026", 30, "2026-03-08 14:03:09.000"},
      {"Sunday March 8 14:03:09 EDT 2026", 35, "2026-03-08 14:03:09.000"},
      {"Sunday March 8 14:03:09 EDT 2026", 0, "2026-03-08 14:03:09.000"},
  };
  // A throw is recorded as text, so a case that should parse reports the message and the loop goes
  // on to the other cases.
  for (const Case& c : cases) {
    std::string got;
    try {
      got = PartsText(qxDate::ParseText(qxString(c.text), c.type));
    } catch (const qxException& e) {
      got = "threw: " + e.m_Message.str();
    }
    EXPECT_EQ(got, c.parts) << '"' << c.text << "\" type " << c.type;
    // The constructor is checked only when ParseText already matched, so one bad case gives one
    // failure, not two.
    if (got == c.parts) {
      EXPECT_EQ(PartsText(qxDate(qxString(c.text), c.type).GetParts()), c.parts) << c.text;
    }
  }
}

TEST(QxDateTest, ParseRefusals) {
  struct Case {
    const char* text;
    int type;
    const char* message;
  } cases[] = {
      {"2026", 1, "Date string too short: \"2026\"."},
      {"20260308", 36, "Unknown date format type."},
      {"20260308", -1, "Unknown date format type."},
      {"2026-0308", 1, "Date string does not conform to ISO8601 standard: \"2026-0308\"."},
      {"2026-03/08", 1, "Date string does not conform to ISO8601 standard: \"2026-03/08\"."},
      // The separators of a 10-character date are non-digits.
      {"2026101115", 1, "Date string does not conform to ISO8601 standard: \"2026101115\"."},
      {"20260308T1403", 1, "Date string does not conform to ISO8601 standard: \"20260308T1403\"."},
      {"20260308T14:03:09.1234", 1,
       "Date string does not conform to ISO8601 standard: \"20260308T14:03:09.1234\"."},
      {"20260308T140309.000123", 1,
       "Date string does not conform to ISO8601 standard: \"20260308T140309.000123\"."},
      {"20260308T140309.0001x", 1,
       "Date string does not conform to ISO8601 standard: \"20260308T140309.0001x\"."},
      {"20260308T140309,00012", 1,
       "Date string does not conform to ISO8601 standard: \"20260308T140309,00012\"."},
      {"0308202614", 2, "Date/Time string too short: \"0308202614\"."},
      {"030820261403099", 2, "Date/Time string too long: \"030820261403099\"."},
      {"030820261", 5, "Date/Time string too long: \"030820261\"."},
      {"03/08-2026/", 5,
       "Date/Time string contains too many formatting characters: \"03/08-2026/\""},
      {"03/082026", 5, "Date/Time string contains too few formatting characters: \"03/082026\""},
      {"03/08/2026 14:03", 5, "Date string should not contain a time portion: \"03/08/2026 14:03\""},
      {"03/08/2026", 2, "Date/Time string contains too few formatting characters: \"03/08/2026\""},
      {"03/08/2026 1:2:3:4:5", 2,
       "Date/Time string contains too many formatting characters: \"03/08/2026 1:2:3:4:5\""},
      {"03/08/2026 1:2:3xpm", 2,
       "Date/Time string contains an unknown component at the end of the string: "
       "\"03/08/2026 1:2:3xpm\"."},
      {"Mar    8", 24,
       "Dates of this format must contain at least three parts. Only 2 parts were found in: "
       "\"Mar    8\"."},
      {"Mar 8 2026 1:2:3 EST x", 18,
       "Dates of this format must contain at least three parts and no more than five. 6 parts "
       "were found in: \"Mar 8 2026 1:2:3 EST x\"."},
      {"Foo 8 2026", 24, "Invalid month name: \"Foo\"."},
      {"13 8 2026", 24, "Invalid month name: \"13\"."},
      {"Sun, Mar 8, 2026", 26,
       "Dates of this format must contain at least three parts. Only 4 parts were found in: "
       "\"Sun, Mar 8, 2026\"."},
      {"Sun Mar 8 14:3:9 EDT 2026", 30, "Date string too short: \"Sun Mar 8 14:3:9 EDT 2026\"."},
      {"Sunday March 08 14:03:09 EST", 35,
       "Dates of this format must contain six parts. 5 parts were found in: "
       "\"Sunday March 08 14:03:09 EST\"."},
      {"Sunday March 08 14:03 EST 2026", 35,
       "Dates of this format must contain three time parts. 2 time parts were found in: "
       "\"Sunday March 08 14:03 EST 2026\"."},
  };
  // Each refusal compares the whole message, including the quoted input, so the rule that failed
  // is pinned down.
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownMessage([&] { qxDate::ParseText(qxString(c.text), c.type); }), c.message)
        << '"' << c.text << "\" type " << c.type;
  }

  // Type 0 on a text that no type reads leaves zero parts, so the date refuses it.
  EXPECT_EQ(qxDate::ParseText(qxString("March 8 2026"), 0), qxDateParts());
  // The zero parts from type 0 pass the parser but fail validation in the constructor on the year.
  EXPECT_EQ(ThrownMessage([] { qxDate(qxString("March 8 2026"), 0); }), "Year cannot be zero.");
  // The parser accepts 30 February; only validation of the parts refuses it.
  EXPECT_EQ(ThrownMessage([] { qxDate(qxString("02/30/2026"), 5); }),
            "Invalid day: 30, valid days in Feb: 1 through 28.");
  EXPECT_EQ(ThrownMessage([] { qxDate(qxString("2026-13-01"), 1); }),
            "Invalid month: 13, valid months: 1 through 12.");
  EXPECT_EQ(ThrownMessage([] { qxDate(qxString("2026-03-08T24:00:00"), 1); }),
            "Invalid hour: 24, valid hours: 0 through 23.");
  EXPECT_EQ(ThrownMessage([] { qxDate(qxString("20260308T140309.12345"), 1); }),
            "Invalid millisecond: 12345, valid milliseconds: 0 through 999.");
  // The year is refused by validation with the value shown in the message, not by the parser.
  EXPECT_EQ(ThrownMessage([] { qxDate(qxString("99999999/1/1"), 9); }),
            "Invalid year: 999999, valid years: 1 through 65535.");

  // A failed parse leaves the date empty.
  qxDate d(2026, 3, 8);
  // The failed SetFromText empties a date that was valid before it.
  EXPECT_EQ(ThrownMessage([&] { d.SetFromText(qxString("bad text"), 1); }),
            "Date string does not conform to ISO8601 standard: \"bad text\".");
  EXPECT_TRUE(d.IsEmpty());
}

TEST_F(QxDateZoneTest, LocalTimeConversions) {
  // The January date falls in standard time and the July date in daylight time; the empty date has
  // no zone name.
  EXPECT_EQ(qxDate(2026, 1, 15, 12).GetTimeZoneName(true).str(), "EST");
  EXPECT_EQ(qxDate(2026, 7, 1, 12).GetTimeZoneName(false).str(), "EDT");
  EXPECT_EQ(qxDate().GetTimeZoneName(true).str(), "");

  time_t t = 0;
  ASSERT_TRUE(qxDate(2026, 1, 15, 12).GetTimeT(&t));
  // Noon EST is UTC-5, so 17:00 UTC; noon EDT on 1 July is UTC-4, so 16:00 UTC.
  EXPECT_EQ(t, Utc(2026, 1, 15, 17, 0, 0));
  ASSERT_TRUE(qxDate(2026, 7, 1, 12).GetTimeT(&t));
  EXPECT_EQ(t, Utc(2026, 7, 1, 16, 0, 0));
  // A null output pointer gives false, not a crash.
  EXPECT_FALSE(qxDate(2026, 7, 1).GetTimeT(nullptr));

  qxDate d;
  // 16:00:05 UTC is 12:00:05 EDT; milliseconds are set to 0.
  ASSERT_TRUE(d.SetTimeT(Utc(2026, 7, 1, 16, 0, 5)));
  EXPECT_EQ(PartsText(d.GetParts()), "2026-07-01 12:00:05.000");
  // -1 is refused by SetTimeT and by the time_t constructor, which gives the empty date.
  EXPECT_FALSE(d.SetTimeT(static_cast<time_t>(-1)));
  EXPECT_TRUE(qxDate(static_cast<time_t>(-1)).IsEmpty());
  // Daylight time ends at 06:00 UTC that morning, so 07:00 UTC reads as 02:00 EST.
  EXPECT_EQ(PartsText(qxDate(Utc(2026, 11, 1, 7, 0, 0)).GetParts()), "2026-11-01 02:00:00.000");

  // Round trips on both sides of both changes, away from the repeated hour.
  for (time_t instant : {Utc(2026, 3, 8, 6, 59, 59), Utc(2026, 3, 8, 7, 0, 0),
                         Utc(2026, 11, 1, 4, 59, 59), Utc(2026, 11, 1, 7, 0, 0),
                         Utc(1990, 6, 15, 0, 0, 0), Utc(2038, 1, 19, 3, 14, 8)}) {
    // Instants are one second either side of each change, avoiding the local hour that occurs
    // twice in November, where mktime cannot tell which instant was meant. The 2038 instant is one
    // second after the last one a signed 32-bit time_t can hold.
    qxDate local(instant);
    time_t back = 0;
    ASSERT_TRUE(local.GetTimeT(&back));
    EXPECT_EQ(back, instant);
  }
}

TEST(QxDateTest, ZoneNamesFollowTheRule) {
  {
    // In POSIX TZ form the offset is west of UTC, so -5:30 is 5:30 east: noon local is 06:30 UTC,
    // and the quoted name <+0530> reads +0530.
    ScopedTimeZone india("<+0530>-5:30");
    EXPECT_EQ(qxDate(2026, 1, 1, 12).GetTimeZoneName(true).str(), "+0530");
    time_t t = 0;
    ASSERT_TRUE(qxDate(2026, 1, 1, 12).GetTimeT(&t));
    EXPECT_EQ(t, Utc(2026, 1, 1, 6, 30, 0));
  }
  {
    ScopedTimeZone utc("UTC0");
    // Date type 24 adds the zone name of the current rule, here UTC.
    EXPECT_EQ(qxDate(2026, 3, 8).FormatDate(24, '\0', true).str(), "Mar 8 2026 UTC");
  }
}

TEST(QxDateTest, NowAndToday) {
  // Both sides of Now are taken around it; one second of slack covers whole-second time values and
  // the seconds GetTimeT makes from the parts.
  const time_t before = time(nullptr);
  const qxDate now = qxDate::Now();
  const qxDate today = qxDate::Today();
  const time_t after = time(nullptr);
  ASSERT_FALSE(now.IsEmpty());
  time_t t = 0;
  ASSERT_TRUE(now.GetTimeT(&t));
  EXPECT_GE(t, before - 1);
  EXPECT_LE(t, after + 1);
  EXPECT_TRUE(today.HasNoTime());
  // Today and Now can fall on either side of midnight between the two calls, so their day numbers
  // may differ by one.
  EXPECT_LE(std::labs(today.GetDayNumber() - now.GetDayNumber()), 1);
}

}  // namespace
