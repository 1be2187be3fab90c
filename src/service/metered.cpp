/*
 * Wraps a model client and a session store so that each call passes through unchanged while its
 * outcome is counted in the shared metrics. MeterProvider chooses the wrapper: a client that also
 * lists models gets MeteredLister, which forwards ListModels to the same object; any other client
 * gets MeteredProvider. Chat calls record outcome, time to the first streamed piece and total
 * time, plus the reported tokens on success. Store calls record only failures that are neither a
 * missing session nor a call whose context is done.
 */
#include "service/metered.h"

#include <optional>

namespace navri::service {

namespace {

// Servers that report a prompt cache fill Usage::CachedTokens; a build
// whose Usage has no such field counts none.
template <class U>
int64_t CachedTokens(const U& u) {
  // The requires-expression is checked at compile time, so this compiles against a Usage with or
  // without the field.
  if constexpr (requires { u.CachedTokens; }) {
    return u.CachedTokens;
  } else {
    return 0;
  }
}

class MeteredProvider : public provider::Provider {
 public:
  MeteredProvider(std::shared_ptr<provider::Provider> inner, std::shared_ptr<metrics::Metrics> m)
      : inner_(std::move(inner)), metrics_(std::move(m)) {}

  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& params) override {
    const auto start = Clock::now();
    auto r = inner_->Chat(ctx, params);
    // A plain chat streams nothing, so no first-piece time is recorded.
    Record(ctx, r, std::nullopt, Clock::now() - start);
    return r;
  }

  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& params,
                                            const provider::StreamCallback& callback) override {
    const auto start = Clock::now();
    std::optional<Duration> first;
    // The lambda holds start and first by reference and is valid only during this call. It
    // timestamps the first delta alone and hands every delta on, unless the caller gave no
    // callback.
    auto r = inner_->ChatStream(ctx, params, [&](const provider::ChatDelta& d) {
      if (!first) first = Clock::now() - start;
      if (callback) callback(d);
    });
    // first stays empty when no delta arrived.
    Record(ctx, r, first, Clock::now() - start);
    return r;
  }

 protected:
  std::shared_ptr<provider::Provider> inner_;

 private:
  void Record(const Context& ctx, const Result<provider::ChatResponse>& r, std::optional<Duration> first,
              Duration elapsed) const {
    // A failure while ctx is done counts as cancelled, whatever its cause; any other failure
    // counts as an error.
    metrics::Outcome outcome = r ? metrics::Outcome::kOk
                               : ctx.Done() ? metrics::Outcome::kCancelled
                                            : metrics::Outcome::kError;
    metrics_->ModelRequest(outcome, first, elapsed);
    // Tokens are counted only on success, since a failed Result carries no Usage.
    if (r) metrics_->Tokens(r->Usage.PromptTokens, r->Usage.CompletionTokens, CachedTokens(r->Usage));
  }

  std::shared_ptr<metrics::Metrics> metrics_;
};

class MeteredLister final : public MeteredProvider, public provider::ModelLister {
 public:
  MeteredLister(std::shared_ptr<provider::Provider> inner, provider::ModelLister* lister,
                std::shared_ptr<metrics::Metrics> m)
      : MeteredProvider(std::move(inner), std::move(m)), lister_(lister) {}
  // Listing is not metered. The pointer was taken from the same object inner_ owns, so it stays
  // valid as long as inner_ does.
  Result<std::vector<provider::ModelInfo>> ListModels(const Context& ctx) override { return lister_->ListModels(ctx); }

 private:
  provider::ModelLister* lister_;  // inner_ itself
};

class MeteredStore final : public store::Store {
 public:
  MeteredStore(std::shared_ptr<store::Store> inner, std::shared_ptr<metrics::Metrics> m)
      : inner_(std::move(inner)), metrics_(std::move(m)) {}

  Result<store::SessionInfo> Create(const Context& ctx, const store::NewSession& s) override {
    return Count(ctx, inner_->Create(ctx, s));
  }
  Result<void> Append(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                      const store::MemoryState* state) override {
    return Count(ctx, inner_->Append(ctx, id, messages, state));
  }
  Result<void> SaveState(const Context& ctx, std::string_view id, const store::MemoryState& state) override {
    return Count(ctx, inner_->SaveState(ctx, id, state));
  }
  Result<void> Replace(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                       const store::MemoryState& state) override {
    return Count(ctx, inner_->Replace(ctx, id, messages, state));
  }
  Result<store::Conversation> Load(const Context& ctx, std::string_view id) override {
    return Count(ctx, inner_->Load(ctx, id));
  }
  Result<store::SessionInfo> Info(const Context& ctx, std::string_view id) override {
    return Count(ctx, inner_->Info(ctx, id));
  }
  Result<store::SessionPage> List(const Context& ctx, const store::ListOptions& opts) override {
    return Count(ctx, inner_->List(ctx, opts));
  }
  Result<std::vector<store::SessionInfo>> FindByPrefix(const Context& ctx, std::string_view prefix,
                                                       int64_t limit) override {
    return Count(ctx, inner_->FindByPrefix(ctx, prefix, limit));
  }
  Result<void> Delete(const Context& ctx, std::string_view id) override { return Count(ctx, inner_->Delete(ctx, id)); }
  Result<int64_t> Prune(const Context& ctx, store::TimePoint cutoff) override { return Count(ctx, inner_->Prune(ctx, cutoff)); }
  Result<std::unique_ptr<store::SessionLock>> Lock(const Context& ctx, std::string_view id) override {
    return Count(ctx, inner_->Lock(ctx, id));
  }
  Result<std::unique_ptr<store::SessionLock>> TryLock(const Context& ctx, std::string_view id) override {
    return Count(ctx, inner_->TryLock(ctx, id));
  }

 private:
  template <class T>
  Result<T> Count(const Context& ctx, Result<T> r) const {
    // Counted only when all three hold: the call failed, ctx is not done (a cancel or timeout is
    // not blamed on the store), and the error is no NotFoundError. The result is returned
    // unchanged either way.
    if (!r && !ctx.Done() && r.error().template As<store::NotFoundError>() == nullptr) metrics_->StoreError();
    return r;
  }

  std::shared_ptr<store::Store> inner_;
  std::shared_ptr<metrics::Metrics> metrics_;
};

}  // namespace

std::shared_ptr<provider::Provider> MeterProvider(std::shared_ptr<provider::Provider> inner,
                                                  std::shared_ptr<metrics::Metrics> m) {
  // A null inner is handed back as null, not wrapped.
  if (!inner) return inner;
  // lister is taken before inner is moved; moving the shared_ptr leaves the object, and so lister,
  // at the same address.
  if (auto* lister = dynamic_cast<provider::ModelLister*>(inner.get())) {
    return std::make_shared<MeteredLister>(std::move(inner), lister, std::move(m));
  }
  return std::make_shared<MeteredProvider>(std::move(inner), std::move(m));
}

std::shared_ptr<store::Store> MeterStore(std::shared_ptr<store::Store> inner, std::shared_ptr<metrics::Metrics> m) {
  if (!inner) return inner;
  return std::make_shared<MeteredStore>(std::move(inner), std::move(m));
}

}  // namespace navri::service
