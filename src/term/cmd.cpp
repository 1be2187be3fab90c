#include "term/cmd.h"

namespace navri::term {

namespace {
const std::string kEmptyText;
const Msg kEmptyMsg;
const std::vector<Cmd> kNoChildren;
}  // namespace

const std::string& Cmd::text() const { return kind_ == Kind::Print ? impl_->text : kEmptyText; }
Duration Cmd::delay() const { return kind_ == Kind::Tick ? impl_->delay : Duration{}; }
const Msg& Cmd::message() const { return kind_ == Kind::Message ? impl_->message : kEmptyMsg; }
const std::vector<Cmd>& Cmd::children() const { return kind_ == Kind::Batch ? impl_->children : kNoChildren; }

Msg Cmd::Run(const Context& ctx) const {
  switch (kind_) {
    case Kind::Task: return impl_->task(ctx);
    case Kind::Tick: return impl_->tick(Clock::now());
    case Kind::Message: return impl_->message;
    default: return {};
  }
}

Msg Cmd::TryNow() const {
  if (kind_ != Kind::Task || !impl_->try_now) return {};
  return impl_->try_now();
}

bool Cmd::CanTryNow() const { return kind_ == Kind::Task && impl_->try_now != nullptr; }

template <class Fn>
void Cmd::Walk(Fn&& fn) const {
  if (kind_ == Kind::Batch) {
    for (const Cmd& c : impl_->children) c.Walk(fn);
  } else if (kind_ != Kind::None) {
    fn(*this);
  }
}

std::vector<std::string> Cmd::Printed() const {
  std::vector<std::string> out;
  Walk([&](const Cmd& c) {
    if (c.kind_ == Kind::Print) out.push_back(c.impl_->text);
  });
  return out;
}

bool Cmd::Quits() const {
  bool q = false;
  Walk([&](const Cmd& c) { q = q || c.kind_ == Kind::Quit; });
  return q;
}

bool Cmd::ClearsScreen() const {
  bool q = false;
  Walk([&](const Cmd& c) { q = q || c.kind_ == Kind::Clear; });
  return q;
}

std::vector<Cmd> Cmd::Tasks() const {
  std::vector<Cmd> out;
  Walk([&](const Cmd& c) {
    if (c.kind_ == Kind::Task || c.kind_ == Kind::Tick || c.kind_ == Kind::Message) out.push_back(c);
  });
  return out;
}

Cmd Cmd::MakePrint(std::string text) {
  Cmd c(Kind::Print);
  c.impl_->text = std::move(text);
  return c;
}

Cmd Cmd::MakeTask(std::function<Msg(const Context&)> fn, std::function<Msg()> try_now) {
  if (!fn) return {};
  Cmd c(Kind::Task);
  c.impl_->task = std::move(fn);
  c.impl_->try_now = std::move(try_now);
  return c;
}

Cmd Cmd::MakeClear() { return Cmd(Kind::Clear); }
Cmd Cmd::MakeQuit() { return Cmd(Kind::Quit); }

Cmd Cmd::MakeMessage(Msg m) {
  if (m.Empty()) return {};
  Cmd c(Kind::Message);
  c.impl_->message = std::move(m);
  return c;
}

Cmd Cmd::MakeTick(Duration d, std::function<Msg(Clock::time_point)> fn) {
  if (!fn) return {};
  Cmd c(Kind::Tick);
  c.impl_->delay = d;
  c.impl_->tick = std::move(fn);
  return c;
}

Cmd Cmd::MakeBatch(std::vector<Cmd> cmds) {
  std::vector<Cmd> flat;
  for (Cmd& c : cmds) {
    if (c.kind_ == Kind::Batch) {
      for (const Cmd& child : c.impl_->children) flat.push_back(child);
    } else if (c.kind_ != Kind::None) {
      flat.push_back(std::move(c));
    }
  }
  if (flat.empty()) return {};
  if (flat.size() == 1) return flat.front();
  Cmd b(Kind::Batch);
  b.impl_->children = std::move(flat);
  return b;
}

Cmd Batch(std::vector<Cmd> cmds) { return Cmd::MakeBatch(std::move(cmds)); }

}  // namespace navri::term
