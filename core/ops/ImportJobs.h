#pragma once

// What the running file imports of one executor hold: per import the object
// that carries it forward at the moment (the key-service client while the
// domain key is being unwrapped, then the job manager with its thread), from
// its start until the import is answered. Engine thread only; private to the
// operations.

#include <QObject>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

namespace cdrc {

class ImportJobs : public QObject {
public:
    explicit ImportJobs(QObject* parent);
    // Disposes of every stage still held, without answering: a job still
    // running is cancelled and its thread ends before this returns.
    ~ImportJobs() override;

    // Takes over one stage of an import. `answerCancelled` answers the import
    // when CancelAll ends it before its stage is released.
    void Add(std::unique_ptr<QObject> stage, std::function<void()> answerCancelled);
    // The stage has told its end: it is deleted later (its signal may still
    // be on the stack). An unknown stage is left alone.
    void Release(QObject* stage);
    // Ends every import still held: its stage (and a job's thread) is gone,
    // then its cancellation answer is given.
    void CancelAll();

    std::size_t Running() const { return stages_.size(); }

private:
    struct Stage {
        std::unique_ptr<QObject> object;
        std::function<void()> answerCancelled;
    };
    std::map<QObject*, Stage> stages_;
};

}  // namespace cdrc
