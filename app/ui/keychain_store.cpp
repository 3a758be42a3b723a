/*
 * Runs QtKeychain read and write jobs on one worker thread with its own event loop and hands each
 * outcome back through a promise. submit handles one call at a time under the state's mutex,
 * creates the thread and its context object on first use, queues a lambda to the context and waits
 * at most the time-out plus half a second. A time-out or a job error marks the shared State
 * failed, after which every call throws at once. read turns a missing entry into no value.
 */
#include "app/ui/keychain_store.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

namespace vox::ui {

// failed is atomic so unavailable() can read it without taking the mutex.
struct KeychainCredentialStore::State {
    std::string service;
    std::chrono::milliseconds timeout;
    std::mutex mu;                      // one job at a time; guards thread
    QThread* thread = nullptr;          // runs the jobs' event loops
    QObject* context = nullptr;         // lives on thread; jobs are posted to it
    std::atomic<bool> failed{false};
    std::string failure;                // why the store is unavailable (under mu)
};

namespace {

// ok is true both on success and for a missing entry; missing tells the two apart, and error is
// filled only when ok is false.
struct Outcome {
    bool ok = false;
    bool missing = false;
    std::string value;
    std::string error;
};

std::string error_text(QKeychain::Error code, const QString& text) {
    switch (code) {
    case QKeychain::NoBackendAvailable: return "no credential store available";
    case QKeychain::AccessDenied: return "access to the credential store denied";
    case QKeychain::AccessDeniedByUser: return "access to the credential store refused by the user";
    case QKeychain::NotImplemented: return "credential store not supported on this platform";
    default: break;
    }
    std::string s = text.toStdString();
    // An empty or generic backend message is replaced so that the user still gets a reason.
    if (s.empty() || s == "Unknown error") s = "no keyring service answered";
    return s;
}

// Runs one job on the calling thread (the store's thread) with a local event loop, bounded in time.
Outcome run_job(QKeychain::Job* job, std::chrono::milliseconds timeout) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The job is a local object of the lambda in submit, so it must not delete itself once it has
    // finished.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);  // never a clear-text file
    timer.start(static_cast<int>(timeout.count()));
    job->start();
    // If the job finished inside start(), done is already true and the loop is not entered.
    if (!done) loop.exec();
    Outcome out;
    // Still not done means the single-shot timer ended the loop first.
    if (!done) {
        out.error = "credential store did not answer";
        return out;
    }
    if (job->error() == QKeychain::NoError) {
        out.ok = true;
        // Only a read job carries text data; a write leaves value empty.
        if (auto* r = qobject_cast<QKeychain::ReadPasswordJob*>(job)) out.value = r->textData().toStdString();
    } else if (job->error() == QKeychain::EntryNotFound) {
        out.ok = true;
        out.missing = true;
    } else {
        out.error = error_text(job->error(), job->errorString());
    }
    return out;
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service, std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()) {
    state_->service = std::move(service);
    state_->timeout = timeout;
}

KeychainCredentialStore::~KeychainCredentialStore() {
    std::lock_guard g(state_->mu);
    if (state_->thread) {
        state_->thread->quit();
        // A job stuck in the platform's store must not hold up the exit: wait a little only.
        if (state_->thread->wait(500)) {
            delete state_->thread;
        }
        // else: the thread is left running; it ends with the process.
    }
}

bool KeychainCredentialStore::unavailable() const { return state_->failed.load(); }

namespace {

// Hands a job to the store's thread and waits for its outcome, at most the time-out plus a margin.
Outcome submit(const std::shared_ptr<KeychainCredentialStore::State>& st, bool is_write, const std::string& key,
               const std::string& value) {
    std::lock_guard g(st->mu);
    if (st->failed.load()) throw std::runtime_error("credential store unavailable: " + st->failure);
    if (!QCoreApplication::instance()) {
        st->failed = true;
        st->failure = "no application object";
        throw std::runtime_error("credential store unavailable: " + st->failure);
    }
    // On the first call the worker thread and its context object are made. The context is moved to
    // the thread so that queued lambdas run there, and it is deleted once the thread finishes.
    if (!st->thread) {
        st->thread = new QThread;
        st->thread->setObjectName(QStringLiteral("credential-store"));
        st->context = new QObject;
        st->context->moveToThread(st->thread);
        QObject::connect(st->thread, &QThread::finished, st->context, &QObject::deleteLater);
        st->thread->start();
    }
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    const QString service = QString::fromStdString(st->service);
    const QString qkey = QString::fromStdString(key);
    const QString qvalue = QString::fromStdString(value);
    const auto timeout = st->timeout;
    QMetaObject::invokeMethod(
        st->context,
        [promise, service, qkey, qvalue, is_write, timeout] {
            Outcome out;
            if (is_write) {
                QKeychain::WritePasswordJob job(service);
                job.setKey(qkey);
                job.setTextData(qvalue);
                out = run_job(&job, timeout);
            } else {
                QKeychain::ReadPasswordJob job(service);
                job.setKey(qkey);
                out = run_job(&job, timeout);
            }
            promise->set_value(std::move(out));
        },
        Qt::QueuedConnection);
    // With the default two-second time-out the caller waits up to 2.5 s. The lambda holds the
    // promise through a shared pointer, so a late set_value after this gives up still has a live
    // promise.
    if (future.wait_for(timeout + std::chrono::milliseconds(500)) != std::future_status::ready) {
        st->failed = true;
        st->failure = "credential store did not answer";
        throw std::runtime_error("credential store unavailable: " + st->failure);
    }
    Outcome out = future.get();
    if (!out.ok) {
        st->failed = true;
        st->failure = out.error;
        throw std::runtime_error("credential store unavailable: " + st->failure);
    }
    return out;
}

}  // namespace

std::optional<std::string> KeychainCredentialStore::read(const std::string& key) {
    Outcome out = submit(state_, false, key, {});
    // A missing entry is a success without a value; any real failure has already thrown in submit.
    if (out.missing) return std::nullopt;
    return out.value;
}

void KeychainCredentialStore::write(const std::string& key, const std::string& value) {
    submit(state_, true, key, value);
}

}  // namespace vox::ui
