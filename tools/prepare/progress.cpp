// The progress bar and lines.
#include "progress.h"

#include <cstring>
#include <ctime>

double progress_clock(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void progress_begin(Progress *p, FILE *out, int terminal, const char *label, const char *unit,
                    int64_t total) {
  std::memset(p, 0, sizeof *p);
  p->out = out;
  p->terminal = terminal;
  std::snprintf(p->label, sizeof p->label, "%s", label);
  std::snprintf(p->unit, sizeof p->unit, "%s", unit);
  // A total of zero or less becomes 1, so the percent, bar and tenth divisions never divide by
  // zero.
  p->total = total > 0 ? total : 1;
  // Every later reading goes through this pointer; start and last_draw share one monotonic
  // reading.
  p->clock = progress_clock;
  p->start = p->last_draw = p->clock();
  p->last_tenth = 0;
  p->scale = 1;
}

static double rate_of(const Progress *p, double now) {
  const double elapsed = now - p->start;
  // Units per second since begin; 0 before time has passed, which also suppresses draw_bar's
  // time-left estimate.
  return elapsed > 0 ? static_cast<double>(p->done) / elapsed : 0.0;
}

static void draw_bar(const Progress *p, double now) {
  enum { BAR = 30 };
  const int percent = static_cast<int>(p->done * 100 / p->total);
  // For example, done 250 of 1000 gives 25% and 250*30/1000 = 7 '#' marks of 30.
  const int filled = static_cast<int>(p->done * BAR / p->total);
  char bar[BAR + 1];
  for (int i = 0; i < BAR; ++i) bar[i] = i < filled ? '#' : '.';
  bar[BAR] = '\0';
  const double rate = rate_of(p, now);
  char left[32] = "";
  if (rate > 0 && p->done < p->total)
    std::snprintf(left, sizeof left, ", %.0f s left", static_cast<double>(p->total - p->done) / rate);
  // The carriage return and the clear-to-end-of-line code let the bar redraw in place over a
  // longer earlier draw.
  std::fprintf(p->out, "\r%-20s [%s] %lld/%lld %s %3d%% %.0f %s/s%s\033[K", p->label, bar,
               static_cast<long long>(p->done), static_cast<long long>(p->total), p->unit,
               percent, rate, p->unit, left);
  std::fflush(p->out);
}

static void draw_line(const Progress *p, double now) {
  std::fprintf(p->out, "%s: %lld/%lld %s (%d%%), %.0f %s/s\n", p->label,
               static_cast<long long>(p->done), static_cast<long long>(p->total), p->unit,
               static_cast<int>(p->done * 100 / p->total), rate_of(p, now), p->unit);
  std::fflush(p->out);
}

void progress_update(Progress *p, int64_t done) {
  if (!p->out) return;
  // Clamped, so an over-report still stops at 100% and tenth stays at most 10.
  p->done = done < p->total ? done : p->total;
  const double now = p->clock();
  if (p->terminal) {
    // At most one redraw per 0.1 s, but reaching the total always draws.
    if (now - p->last_draw >= 0.1 || p->done == p->total) {
      p->last_draw = now;
      draw_bar(p, now);
    }
    return;
  }
  const int tenth = static_cast<int>(p->done * 10 / p->total);
  // Done 350 of 1000 gives tenth 3; skipped tenths print only the latest, and tenth 10 is left to
  // progress_end's line.
  if (tenth > p->last_tenth && tenth < 10) {
    p->last_tenth = tenth;
    draw_line(p, now);
  }
}

void progress_end(Progress *p, int ok) {
  if (!p->out) return;
  const double now = p->clock();
  if (p->terminal) {
    if (ok) {
      // Success fills the bar before the newline; failure leaves it as last drawn and appends "
      // failed".
      p->done = p->total;
      draw_bar(p, now);
    }
    std::fprintf(p->out, ok ? "\n" : " failed\n");
  } else if (ok) {
    p->done = p->total;
    std::fprintf(p->out, "%s: done, %lld %s in %.1f s\n", p->label,
                 static_cast<long long>(p->total), p->unit, now - p->start);
  } else {
    std::fprintf(p->out, "%s: failed after %lld/%lld %s\n", p->label,
                 static_cast<long long>(p->done), static_cast<long long>(p->total), p->unit);
  }
  std::fflush(p->out);
}
