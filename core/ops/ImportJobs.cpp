/*
 * Owns import stages in a map keyed by the stage's address; an entry leaves through Release,
 * unanswered, or through CancelAll, which also answers it.
 */
#include "ops/ImportJobs.h"

#include <utility>

namespace cdrc {

ImportJobs::ImportJobs(QObject* parent) : QObject(parent) {}

ImportJobs::~ImportJobs() = default;

void ImportJobs::Add(std::unique_ptr<QObject> stage, std::function<void()> answerCancelled) {
    // Read before the move, which leaves the pointer empty.
    QObject* key = stage.get();
    stages_[key] = Stage{std::move(stage), std::move(answerCancelled)};
}

void ImportJobs::Release(QObject* stage) {
    auto it = stages_.find(stage);
    if (it == stages_.end()) return;
    // Ownership is given up first, so the erase below does not delete the object at once.
    it->second.object.release()->deleteLater();
    stages_.erase(it);
}

void ImportJobs::CancelAll() {
    // The swap empties the map, so an Add or Release made from an answer cannot disturb the loop.
    std::map<QObject*, Stage> ending;
    ending.swap(stages_);
    for (auto& [key, stage] : ending) {
        // A job manager cancels its running job and waits for its thread.
        stage.object.reset();
        if (stage.answerCancelled) stage.answerCancelled();
    }
}

}  // namespace cdrc
