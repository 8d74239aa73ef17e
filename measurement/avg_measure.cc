/*
 * Keeps one population of samples per instance identifier and walks them with a single cursor held
 * in the object. A walk starts with restartPopulation, and two walks of one measure cannot nest
 * because they share that cursor. Reading an absent instance or past the end throws a copy of the
 * measure itself.
 */
#include "measurement/measure.h"

AvgMeasure::AvgMeasure() : Object("AvgMeasure"), it(populations.end()) {}

AvgMeasure::AvgMeasure(const AvgMeasure& other)
    : Object(other), populations(other.populations), it(populations.end()) {}

AvgMeasure& AvgMeasure::operator=(const AvgMeasure& other) {
  if (this != &other) {
    Object::operator=(other);
    populations = other.populations;
  }
  // A cursor never survives a copy: it would point into the other map.
  it = populations.end();
  cursorSet = false;
  return *this;
}

Population& AvgMeasure::addSample(sample_t x, unsigned instanceId) {
  // An identifier not yet present gets a new population here, whereas getPopulation(instanceId)
  // never inserts.
  Population& population = populations[instanceId];
  population.addSample(x);
  return population;
}

bool AvgMeasure::getValid(unsigned instanceId) const {
  return populations.find(instanceId) != populations.end();
}

Population& AvgMeasure::getPopulation(unsigned instanceId) {
  PopulationMap::iterator found = populations.find(instanceId);
  if (found == populations.end()) throw *this;
  return found->second;
}

unsigned AvgMeasure::getSize() const {
  return static_cast<unsigned>(populations.size());
}

void AvgMeasure::restartPopulation() {
  it = populations.begin();
  cursorSet = true;
}

void AvgMeasure::nextPopulation() {
  // At the end the cursor stays put, so advancing after the last read is harmless.
  if (cursorSet && it != populations.end()) ++it;
}

Population& AvgMeasure::getPopulation() {
  if (!cursorSet || it == populations.end()) throw *this;
  return it->second;
}

unsigned AvgMeasure::getPopulationId() {
  if (!cursorSet || it == populations.end()) throw *this;
  return it->first;
}
