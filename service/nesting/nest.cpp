// The engine's search and its entry: the first layout, the lattice and fill passes, the genetic search over
// part order and rotations and the length-shrinking phase in turn, each better plan handed to the sink.
#include "service/nesting/nest.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "geometry/nest_fitness.hpp"
#include "service/nesting/nest_internal.hpp"

namespace movra::service::nesting {

namespace {

using Clock = std::chrono::steady_clock;

// The search's schedule (see search()) is that of a limit of at most this many seconds.
constexpr double SCHEDULE_SPAN_SECONDS = 60.0;

// The share of the progress the first layout stands for.
constexpr double BASELINE_SHARE = 0.1;

// A first layout that takes longer shows what it has placed so far this often.
constexpr auto PARTIAL_EVERY = std::chrono::seconds(10);

}  // namespace

// ---- search ----

namespace {

struct Evaluated {
  Genome genome;
  Layout layout;
  Trail trail;  // empty for the baseline, which tried every rotation
};

std::vector<size_t> order_crossover(const std::vector<size_t>& a, const std::vector<size_t>& b, std::mt19937_64& rng) {
  const size_t n = a.size();
  if (n < 2) return a;
  std::uniform_int_distribution<size_t> d(0, n - 1);
  size_t i = d(rng), j = d(rng);
  if (i > j) std::swap(i, j);
  std::vector<size_t> child(n, SIZE_MAX);
  std::vector<char> used(n, 0);
  for (size_t k = i; k <= j; ++k) {
    child[k] = a[k];
    used[a[k]] = 1;
  }
  size_t pos = 0;
  for (size_t k = 0; k < n; ++k) {
    if (used[b[k]]) continue;
    while (child[pos] != SIZE_MAX) ++pos;
    child[pos] = b[k];
  }
  return child;
}

}  // namespace

NestResult Engine::search(PlanSink& sink, const CancelToken& cancel) {
  const auto started = started_;
  NestResult result;
  const size_t n = parts_.size();
  const size_t workers = static_cast<size_t>(std::max(1LL, settings_.resolved_worker_count()));
  result.worker_count = static_cast<long long>(workers);
  std::mt19937_64 rng(settings_.seed ? static_cast<uint64_t>(*settings_.seed) : std::random_device{}());
  const auto time_limit = settings_.time_limit_seconds();
  const auto deadline =
      time_limit ? started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*time_limit))
                 : Clock::time_point::max();
  std::atomic<bool> timed_out{false};
  cancel_ = &cancel;
  deadline_ = deadline;
  StopFn stop = [&] {
    if (cancel.cancelled()) return true;
    if (Clock::now() >= deadline) {
      timed_out = true;
      return true;
    }
    return false;
  };

  // Baseline: largest parts first, each in the rotation whose position ranks first.
  Genome base;
  base.order.resize(n);
  std::iota(base.order.begin(), base.order.end(), 0);
  std::stable_sort(base.order.begin(), base.order.end(),
                   [&](size_t a, size_t b) { return geoms_[a].area_mm2 > geoms_[b].area_mm2; });
  base.rot.assign(n, 0);
  Layout best;
  std::vector<Evaluated> population;
  // The best layout is always one the plan check passes: a placement it faults is taken off and, with `retry`,
  // placed once more. The rank of the last layout it mended is kept, so that the search takes that layout up no
  // more.
  std::optional<std::tuple<size_t, size_t, ClipperLib::cInt, double>> faulted;
  auto rank_of = [](const Layout& l) {
    return std::tuple(l.unplaced.size(), l.sheets.size(), l.sheets.empty() ? 0 : l.sheets.back().used_length,
                      l.fitness);
  };
  const StopFn retry_stop = [&] { return cancel.cancelled(); };
  auto mend_best = [&](bool retry) {
    if (auto m = mended(best, retry, retry_stop)) {
      faulted = rank_of(best);
      best = std::move(*m);
    }
  };
  auto finish = [&](const std::string& reason) {
    mend_best(!cancel.cancelled());
    result.check_seconds = check_seconds();
    result.stop_reason = reason;
    result.best = to_plan(best);
    result.best.stop_reason = reason;
    result.best.generation = result.executed_generations;
    result.elapsed_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
  };
  // The clock may end the baseline once it has placed a part, so there is always a sheet to show; the
  // parts it had no time for are reported unplaced.
  StopFn base_stop = [&] {
    if (cancel.cancelled()) return true;
    return !best.sheets.empty() && stop();
  };
  parallel_rotations_ = workers;
  auto shown = started;
  const bool base_done = decode(base, true, base_stop, best, [&](size_t placed) {
    sink.progress(BASELINE_SHARE * static_cast<double>(placed) / static_cast<double>(n));
    if (placed == n || Clock::now() - shown < PARTIAL_EVERY) return;
    shown = Clock::now();
    Layout so_far = best;
    std::vector<char> on_sheet(n, 0);
    for (const SheetState& s : so_far.sheets)
      for (const Placed& p : s.placed) on_sheet[p.part] = 1;
    so_far.unplaced.clear();
    for (size_t i = 0; i < n; ++i)
      if (!on_sheet[i]) so_far.unplaced.push_back(i);
    score(so_far);
    if (auto m = mended(so_far, false)) so_far = std::move(*m);
    Plan p = to_plan(so_far);
    p.provisional = true;
    p.partial = true;
    p.stop_reason = "running";
    sink.plan(p);
  });
  parallel_rotations_ = 1;
  if (!base_done) {
    result.first_layout_complete = false;
    if (cancel.cancelled()) return finish("cancelled");
    mend_best(false);
    Plan p = to_plan(best);
    p.provisional = true;
    p.stop_reason = "time_limit";
    sink.plan(p);
    return finish("time_limit");
  }
  // Record the rotations the greedy pass chose, so the search starts from the baseline itself.
  for (const SheetState& s : best.sheets)
    for (const Placed& p : s.placed) base.rot[p.part] = p.rot;
  result.evaluated_plans = 1;
  if (std::all_of(best.sheets.begin(), best.sheets.end(), [](const SheetState& s) { return s.placed.empty(); }) &&
      !best.unplaced.empty() && best.unplaced.size() == n)
    throw NestError("No part fits on the sheet.");
  mend_best(true);
  {
    Plan p = to_plan(best);
    p.provisional = true;
    p.stop_reason = "running";
    sink.plan(p);
  }
  // When the search last found a better plan.
  std::atomic<Clock::rep> last_gain{Clock::now().time_since_epoch().count()};
  // `best` may be the layout a shrinking pass works on: what is shown is mended apart from it.
  auto emit_best = [&](long long generation) {
    last_gain = Clock::now().time_since_epoch().count();
    const std::optional<Layout> m = mended(best, false);
    Plan p = to_plan(m ? *m : best);
    p.generation = generation;
    p.stop_reason = "running";
    sink.plan(p);
  };

  // Many copies of few outlines: sheets of each one's densest lattice, the rest placed after them; kept when
  // that ranks better. Where one outline's copies end and the next one's begin the sheet is packed worse, so
  // the order counts: the baseline's, and each outline moved to the end. Sheets planned as strips of several
  // outlines may need fewer. The variants are placed side by side.
  if (!settings_.quick_nest && !common_line_) {
    const std::vector<LatticeFill> fills = lattice_fills(base, workers, stop);
    struct Variant {
      std::vector<LatticeFill> fills;
      bool whole_sheets = false;
      Layout layout;
      bool done = false;
      bool mixed = false;  // sheets planned as strips of several outlines
    };
    std::vector<Variant> variants;
    if (!fills.empty()) {
      variants.push_back({fills, false, {}, false, true});
      variants.push_back({fills, true, {}, false});
      variants.push_back({fills, false, {}, false});
    }
    for (size_t k = 0; fills.size() > 1 && k + 1 < fills.size(); ++k) {
      std::vector<LatticeFill> moved = fills;
      std::rotate(moved.begin() + static_cast<std::ptrdiff_t>(k), moved.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                  moved.end());
      variants.push_back({std::move(moved), false, {}, false});
    }
    Pool(workers).run(variants.size(), [&](size_t i) {
      Variant& v = variants[i];
      v.done = v.mixed ? mixed_layout(base, v.fills, stop, v.layout)
                       : lattice_layout(base, v.fills, v.whole_sheets, stop, v.layout);
    });
    bool gained = false;
    for (Variant& v : variants)
      if (v.done && better(v.layout, best)) {
        best = std::move(v.layout);
        gained = true;
      }
    if (gained) {
      mend_best(true);
      emit_best(0);
    }
    if (cancel.cancelled()) return finish("cancelled");
  }

  // The search's schedule is that of a limit of at most a minute (see the genetic search below).
  const double span = std::min(time_limit.value_or(0), SCHEDULE_SPAN_SECONDS);
  auto share = [&](double part) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(span * part));
  };

  // The fill pass: the last sheet's parts, from its far end, are let in among the other sheets' parts, which
  // move apart to make room; each layout that ranks better is published, and the sheet goes when all went.
  // Without a time limit for at most as long as the baseline took (at least a second), on one thread; with
  // one until it has gone that long (at least 5 s) without a part moving, and for at most a fifth of the
  // span unless the last sheet is nearly empty, so the search has its time: the shrinking phase's turns go on
  // with it.
  const Layout base_layout = best;
  if (best.sheets.size() >= 2 && !settings_.quick_nest) {
    const auto base_took = Clock::now() - started;
    if (time_limit) {
      // A last sheet holding little is worth more than the search's time: while its parts keep going, the pass
      // goes on past its share (each part's try on a crowded sheet may take seconds).
      const auto fill_until = nearly_empty(best.sheets.back()) ? Clock::time_point::max() : Clock::now() + share(0.2);
      empty_last_sheet(
          best, [&] { return stop() || Clock::now() >= fill_until; }, workers, rng,
          [&](const Layout&) { emit_best(0); }, std::max<Clock::duration>(std::chrono::seconds(5), base_took));
    } else {
      const auto fill_until = Clock::now() + std::max<Clock::duration>(std::chrono::seconds(1), base_took);
      empty_last_sheet(
          best, [&] { return stop() || Clock::now() >= fill_until; }, 1, rng, [&](const Layout&) { emit_best(0); });
    }
    mend_best(true);
    if (cancel.cancelled()) return finish("cancelled");
  }

  const long long total_generations =
      settings_.quick_nest ? 0
                           : settings_.global_generations +
                                 settings_.baseline_generations_per_sheet * static_cast<long long>(best.sheets.size());
  if (total_generations == 0 || n < 2) {
    sink.progress(1.0);
    return finish("completed");
  }

  const size_t pop_size = static_cast<size_t>(std::max(3LL, settings_.population_size));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<size_t> pick(0, n - 1);
  std::uniform_int_distribution<int> pick_rot(0, rotation_count_ - 1);
  // Each rate is the chance of one more change, up to one change per part; `force` makes at least one
  // swap (every mutant of the first population, every child while the order rate is above 0).
  auto mutate = [&](Genome& g, bool force) {
    bool changed = false;
    for (size_t k = 0; k < n && ((force && !changed) || unit(rng) < settings_.order_mutation_rate); ++k) {
      const size_t i = pick(rng);
      const size_t j = unit(rng) < 0.5 ? std::min(n - 1, i + 1) : pick(rng);
      std::swap(g.order[i], g.order[j]);
      changed = true;
    }
    if (rotation_count_ > 1)
      for (size_t k = 0; k < n && unit(rng) < settings_.rotation_mutation_rate; ++k) g.rot[pick(rng)] = pick_rot(rng);
  };

  // First population: the baseline, industrial orders, then mutants of the baseline.
  std::vector<Genome> genomes{base};
  const std::vector<std::function<double(size_t)>> industrial = {
      [&](size_t i) {
        return -static_cast<double>(geoms_[i].rots[0].outer_bounds.max_y - geoms_[i].rots[0].outer_bounds.min_y);
      },
      [&](size_t i) {
        return -static_cast<double>(geoms_[i].rots[0].outer_bounds.max_x - geoms_[i].rots[0].outer_bounds.min_x);
      },
      [&](size_t i) {
        const Bounds& b = geoms_[i].rots[0].outer_bounds;
        return -static_cast<double>(b.max_x - b.min_x) * static_cast<double>(b.max_y - b.min_y);
      },
      [&](size_t i) {
        const Bounds& b = geoms_[i].rots[0].outer_bounds;
        return -static_cast<double>(std::max(b.max_x - b.min_x, b.max_y - b.min_y));
      },
  };
  for (long long s = 0; s < settings_.industrial_seed_count && genomes.size() < pop_size; ++s) {
    Genome g = base;
    if (static_cast<size_t>(s) < industrial.size()) {
      const auto& f = industrial[static_cast<size_t>(s)];
      std::stable_sort(g.order.begin(), g.order.end(), [&](size_t a, size_t b) { return f(a) < f(b); });
    } else {
      mutate(g, true);
    }
    genomes.push_back(std::move(g));
  }
  while (genomes.size() < pop_size) {
    Genome g = base;
    mutate(g, true);
    genomes.push_back(std::move(g));
  }

  // With a time limit the genetic search hands over to the length-shrinking phase, which gains more per
  // second once a layout is good, when it has gone a twentieth of the span without a better plan (not
  // before a tenth of it nor before its first population is evaluated, at the latest at half or a quarter
  // of the span after it began; when it is resumed, as soon as it stalls). The span is the limit up to a
  // minute: a longer limit runs a minute's schedule, the phases then taking turns by stall, so a long limit
  // is not slower to a good layout than a minute. The phases before it do not count as its stall.
  Clock::time_point stall_from = started + share(0.1),
                    search_until = std::max(started + share(0.5), Clock::now() + share(0.25));
  last_gain = Clock::now().time_since_epoch().count();
  std::atomic<bool> stall_counts{false};
  StopFn search_stop = [&] {
    if (stop()) return true;
    if (!time_limit) return false;
    const auto now = Clock::now();
    if (now >= search_until) return true;
    return stall_counts && now >= stall_from &&
           now - Clock::time_point(Clock::duration(last_gain.load())) >= share(1.0 / 20.0);
  };
  Pool pool(workers);
  auto evaluate = [&](std::vector<Genome>& gs, std::vector<Evaluated>& out) {
    const auto t0 = Clock::now();
    out.assign(gs.size(), {});
    std::vector<char> ok(gs.size(), 0);
    // A child places anew only from where it leaves the members it shares its start with.
    std::vector<Resume> sources;
    for (const Evaluated& e : population) sources.push_back({&e.layout, &e.trail});
    std::vector<size_t> reused(gs.size(), 0);
    pool.run(gs.size(), [&](size_t i) {
      out[i].genome = gs[i];
      ok[i] = decode_resuming(gs[i], search_stop, sources, out[i].layout, out[i].trail, &reused[i]) ? 1 : 0;
    });
    for (size_t i = 0; i < gs.size(); ++i) {
      result.search_steps += static_cast<long long>(n);
      result.reused_steps += static_cast<long long>(reused[i]);
    }
    result.search_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
  };
  long long next_generation = 1;
  // Runs the genetic search on from where it stopped; the first call evaluates the first population.
  auto genetic = [&]() -> std::string {
    std::vector<Evaluated> evaluated;
    if (population.empty()) {
      // The baseline is already known; evaluate the rest.
      std::vector<Genome> rest(genomes.begin() + 1, genomes.end());
      if (!evaluate(rest, evaluated)) return cancel.cancelled() ? "cancelled" : "time_limit";
      result.evaluated_plans += static_cast<long long>(evaluated.size());
      population.push_back({base, base_layout, {}});
      for (auto& e : evaluated) population.push_back(std::move(e));
      last_gain = Clock::now().time_since_epoch().count();
      stall_counts = true;
    }

    long long stagnant = 0;
    const auto stagnation = settings_.stagnation_limit();
    auto sort_population = [&] {
      std::stable_sort(population.begin(), population.end(),
                       [](const Evaluated& a, const Evaluated& b) { return better(a.layout, b.layout); });
    };
    sort_population();
    if (better(population.front().layout, best) && rank_of(population.front().layout) != faulted) {
      best = population.front().layout;
      mend_best(true);
      emit_best(0);
    }
    const size_t elites =
        static_cast<size_t>(std::clamp<long long>(settings_.elite_count(), 0, static_cast<long long>(pop_size)));
    const size_t tournament = static_cast<size_t>(std::max(1LL, settings_.tournament_size()));
    std::uniform_int_distribution<size_t> pick_member(0, pop_size - 1);
    auto select = [&]() -> const Evaluated& {
      size_t bi = pick_member(rng);
      for (size_t t = 1; t < tournament; ++t) bi = std::min(bi, pick_member(rng));  // sorted: smaller is better
      return population[bi];
    };
    for (long long gen = next_generation; gen <= total_generations; ++gen) {
      next_generation = gen + 1;
      std::vector<Genome> children;
      while (children.size() + elites < pop_size) {
        const Evaluated& a = select();
        const Evaluated& b = select();
        Genome c;
        c.order = order_crossover(a.genome.order, b.genome.order, rng);
        c.rot = a.genome.rot;
        for (size_t i = 0; i < n; ++i)
          if (unit(rng) < 0.5) c.rot[i] = b.genome.rot[i];
        mutate(c, settings_.order_mutation_rate > 0);
        children.push_back(std::move(c));
      }
      if (!evaluate(children, evaluated)) return cancel.cancelled() ? "cancelled" : "time_limit";
      result.evaluated_plans += static_cast<long long>(evaluated.size());
      result.executed_generations = gen;
      population.resize(elites);
      for (auto& e : evaluated) population.push_back(std::move(e));
      sort_population();
      if (better(population.front().layout, best) && rank_of(population.front().layout) != faulted) {
        best = population.front().layout;
        mend_best(true);
        stagnant = 0;
        emit_best(gen);
      } else {
        ++stagnant;
      }
      sink.progress(BASELINE_SHARE +
                    (1.0 - BASELINE_SHARE) * static_cast<double>(gen) / static_cast<double>(total_generations));
      if (stagnation && stagnant >= *stagnation) return "stagnation";
      if (search_stop()) return cancel.cancelled() ? "cancelled" : "time_limit";
    }
    return "completed";
  };
  std::string reason = genetic();
  // Then the length is driven down. With a time limit, shrinking and the genetic search take turns until the
  // limit, unless the search ends first (its generations or its stagnation limit): the phase until five tries
  // in a row fail, the search until it stalls. Without one, the phase makes a few tries for at most as long
  // as the search took (at least a second), on one thread, so a seed gives one plan whatever the worker count.
  const auto shrink_until =
      time_limit ? Clock::time_point::max()
                 : Clock::now() + std::max<Clock::duration>(std::chrono::seconds(1), Clock::now() - started);
  StopFn shrink_stop = [&] { return stop() || Clock::now() >= shrink_until; };
  auto shrink = [&] {
    shrink_last_sheet(best, shrink_stop, time_limit ? workers : 1, time_limit ? 0 : 8, time_limit ? 5 : 3, rng,
                      [&](const Layout&) { emit_best(result.executed_generations); });
    mend_best(true);
  };
  if (!cancel.cancelled() && !stop()) {
    shrink();
    // A turn of the search cut by its stall hand-over says "time_limit"; one that ran out of generations or
    // reached the stagnation limit ends the run.
    while (time_limit && reason == "time_limit" && !stop() && next_generation <= total_generations) {
      stall_from = Clock::now();
      // A first population the first turn had no time for gets as long as a stall.
      search_until = population.empty() ? Clock::now() + share(1.0 / 20.0) : Clock::time_point::max();
      last_gain = Clock::now().time_since_epoch().count();
      reason = genetic();
      if (stop()) break;
      shrink();
    }
    if (cancel.cancelled())
      reason = "cancelled";
    else if (timed_out)
      reason = "time_limit";
    else if (reason == "time_limit")
      reason = "completed";
  }
  return finish(reason);
}

NestResult nest(std::span<const geometry::Shape> parts, const geometry::Shape& sheet,
                const geometry::Settings& settings, PlanSink& sink, const CancelToken& cancel,
                std::chrono::steady_clock::time_point started) {
  if (parts.empty()) throw NestError("No part fits on the sheet.");
  // Preparing thousands of detailed outlines is part of the run: the time limit counts from `started`.
  Engine engine(parts, sheet, settings, &cancel, started);
  if (!engine.prepared()) {
    NestResult result;
    result.elapsed_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.first_layout_complete = false;
    result.prepared = false;
    result.stop_reason = cancel.cancelled() ? "cancelled" : "time_limit";
    result.best.stop_reason = result.stop_reason;
    result.best.unplaced.resize(parts.size());
    std::iota(result.best.unplaced.begin(), result.best.unplaced.end(), size_t{0});
    return result;
  }
  return engine.search(sink, cancel);
}

std::vector<geometry::Polygon> placed_contours(const geometry::Shape& part, const Placement& p) {
  geometry::Shape turned = part.prepared_rotated_copy(p.rotation);
  std::vector<geometry::Polygon> out;
  turned.outer->iter_tree([&](const geometry::Contour& c) {
    geometry::Polygon poly = c.points;
    for (auto& q : poly) {
      q.x += p.dx;
      q.y += p.dy;
    }
    out.push_back(std::move(poly));
  });
  return out;
}

}  // namespace movra::service::nesting
