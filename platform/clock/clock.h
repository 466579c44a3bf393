#pragma once
// The current time, behind a seam so tests can fix it (midnight, day-table names, two-digit years).

#include <QDateTime>

#include <functional>

namespace clock_seam {

QDateTime now();

// An empty function restores the system clock.
void setNow(std::function<QDateTime()> source);

} // namespace clock_seam
