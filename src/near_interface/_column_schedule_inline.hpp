// The thread schedule of the column entries: which columns run as one task
// each and which are spread over the threads (plan_columns), the parallel
// regions that run them, and the failures carried out of those regions.
//
// A column job J says what a column's work is; the schedule decides only who
// does it, so a column's rows never depend on the thread count:
//   J::Column    a prepared column, read-only while its units run;
//   J::Worker    one thread's scratch (constructing it allocates nothing);
//   J::unit_chunk  units handed out at a time when a column is spread;
//   void prepare(c, Column&, Worker&) const        column c's rule;
//   std::int64_t units(c, const Column&) const     its independent units;
//   bool unit(c, const Column&, u, Worker&) const  writes unit u's rows;
//                                                  false: a pair of it did
//                                                  not converge.
// prepare and unit may throw std::bad_alloc and nothing else.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "_column_layout_inline.hpp"

namespace zev_columns {

// What stops a column call's work: a pair that did not converge within the
// panel budget, or work space that could not be allocated. No exception
// crosses a parallel region: the regions record the failure here, hand out
// no further work, and the entry raises it once it holds the interpreter lock
// again.
struct Failures {
    std::atomic<bool> over_budget{false}, out_of_memory{false};

    bool any() const {
        return over_budget.load(std::memory_order_relaxed) ||
               out_of_memory.load(std::memory_order_relaxed);
    }

    // MemoryError before RuntimeError: a call short of memory may also have
    // stopped pairs half way.
    void raise() const {
        if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
        if (over_budget.load(std::memory_order_relaxed))
            throw std::runtime_error("a pair did not converge within the panel budget");
    }
};

// The thread plan of a column call. Allocates: made before the interpreter
// lock is released.
struct Plan {
    int threads;
    std::vector<std::int64_t> by_column, by_member;

    template <class OB>
    Plan(const OB& ob, std::int64_t nc, std::int64_t n, int n_threads)
        : threads(column_threads(n_threads)) {
        plan_columns(ob, nc, n, threads, by_column, by_member);
    }
};

// Runs f, recording a std::bad_alloc from it.
template <class F>
void record_bad_alloc(Failures& failures, F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        failures.out_of_memory.store(true, std::memory_order_relaxed);
    }
}

// Column c, prepared on the calling thread into col, its units spread over nt
// threads.
template <class Job>
void spread_column_on(const Job& job, std::int64_t c, typename Job::Column& col, int nt,
                      Failures& failures) {
    bool prepared = false;
    record_bad_alloc(failures, [&] {
        typename Job::Worker w;
        job.prepare(c, col, w);
        prepared = true;
    });
    if (!prepared) return;
    const std::int64_t units = job.units(c, col);
#pragma omp parallel num_threads(nt)
    {
        typename Job::Worker w;
#pragma omp for schedule(nonmonotonic : dynamic, Job::unit_chunk)
        for (std::int64_t u = 0; u < units; ++u) {
            if (failures.any()) continue;
            record_bad_alloc(failures, [&] {
                if (!job.unit(c, col, u, w))
                    failures.over_budget.store(true, std::memory_order_relaxed);
            });
        }
    }
}

// Where the large columns' rules are made: one at a time on the calling
// thread, each then spread over the threads (the least memory: one large rule
// in flight), or among the column tasks, all the large columns' units then
// spread in one loop (no thread waits on the calling thread for each rule,
// and a call has two parallel regions; the large
// columns are fewer than the threads, each holding more than an even share
// of the members, so the rules in flight stay below twice the threads).
enum class Rules { one_at_a_time, among_tasks };

// Every column of the plan: the columns one task each, every thread reusing
// one prepared column and one worker (and, among_tasks, the large columns'
// rules first among them), then the large columns' units.
template <class Job>
void run_columns_on(const Job& job, const Plan& plan, Rules rules, Failures& failures) {
    const std::int64_t n_small = static_cast<std::int64_t>(plan.by_column.size());
    const std::int64_t n_large = static_cast<std::int64_t>(plan.by_member.size());
    const std::int64_t n_early = rules == Rules::among_tasks ? n_large : 0;
    std::vector<typename Job::Column> large;
    // first_unit[k]: the first of large column k's units in the shared loop
    std::vector<std::int64_t> first_unit;
    record_bad_alloc(failures, [&] {
        large.resize(n_early);
        first_unit.assign(n_early + 1, 0);
    });
    if (failures.any()) return;
#pragma omp parallel num_threads(plan.threads)
    {
        typename Job::Column col;
        typename Job::Worker w;
#pragma omp for schedule(nonmonotonic : dynamic, 1)
        for (std::int64_t j = 0; j < n_early + n_small; ++j) {
            if (failures.any()) continue;
            if (j < n_early) {
                record_bad_alloc(failures, [&] { job.prepare(plan.by_member[j], large[j], w); });
                continue;
            }
            const std::int64_t c = plan.by_column[j - n_early];
            record_bad_alloc(failures, [&] {
                job.prepare(c, col, w);
                const std::int64_t units = job.units(c, col);
                for (std::int64_t u = 0; u < units; ++u)
                    if (!job.unit(c, col, u, w)) {
                        failures.over_budget.store(true, std::memory_order_relaxed);
                        break;
                    }
            });
        }
    }
    if (rules == Rules::one_at_a_time) {
        for (const std::int64_t c : plan.by_member) {
            if (failures.any()) break;
            typename Job::Column one;
            spread_column_on(job, c, one, plan.threads, failures);
        }
        return;
    }
    if (failures.any()) return;
    for (std::int64_t k = 0; k < n_large; ++k)
        first_unit[k + 1] = first_unit[k] + job.units(plan.by_member[k], large[k]);
    const std::int64_t total = first_unit[n_large];
#pragma omp parallel num_threads(plan.threads)
    {
        typename Job::Worker w;
#pragma omp for schedule(nonmonotonic : dynamic, Job::unit_chunk)
        for (std::int64_t v = 0; v < total; ++v) {
            if (failures.any()) continue;
            const std::int64_t k =
                std::upper_bound(first_unit.begin(), first_unit.end(), v) - first_unit.begin() - 1;
            record_bad_alloc(failures, [&] {
                if (!job.unit(plan.by_member[k], large[k], v - first_unit[k], w))
                    failures.over_budget.store(true, std::memory_order_relaxed);
            });
        }
    }
}

// The entries' calls: the work above with an Unlocked guard alive around it
// (the binding's py::gil_scoped_release: no Python objects, no pybind11
// copies and no throws in there), then the failure raised.
template <class Unlocked, class Job>
void run_columns(const Job& job, const Plan& plan, Rules rules = Rules::one_at_a_time) {
    Failures failures;
    {
        const Unlocked unlocked;
        run_columns_on(job, plan, rules, failures);
    }
    failures.raise();
}

template <class Unlocked, class Job>
void spread_column(const Job& job, std::int64_t c, typename Job::Column& col, int nt) {
    Failures failures;
    {
        const Unlocked unlocked;
        spread_column_on(job, c, col, nt, failures);
    }
    failures.raise();
}

}  // namespace zev_columns
