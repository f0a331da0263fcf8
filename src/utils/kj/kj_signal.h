#pragma once
// A signal for promises of one single kj event loop.
//
// wait() hands out a promise that a later fulfill() (all waiters) or
// fulfillOne() (the oldest waiter) resolves; a fulfil with nobody waiting is
// lost. Dropping a waiting promise takes it out of the queue. Destroying the
// signal breaks the remaining promises with "Awaited value will not be
// produced.". Everything here runs on the loop's thread; there is no lock.

#include <kj/async.h>
#include <kj/list.h>

namespace oxmira::kj_asio {

class KjSignal {
 public:
  struct BaseNode {
    explicit BaseNode(kj::PromiseFulfiller<void>& fulfiller) : fulfiller(fulfiller) {}
    kj::PromiseFulfiller<void>& fulfiller;
    kj::ListLink<BaseNode> link;
  };
  using Waiters = kj::List<BaseNode, &BaseNode::link>;

  // The adapter behind one waiting promise; it leaves the list when dropped.
  class Node : public BaseNode {
   public:
    Node(kj::PromiseFulfiller<void>& fulfiller, Waiters& waiters);
    ~Node() noexcept;

   private:
    Waiters& m_waiters;
  };

  KjSignal();
  KjSignal(KjSignal&&) = default;
  KjSignal& operator=(KjSignal&&) = default;
  ~KjSignal() noexcept;

  kj::Promise<void> wait();
  void fulfill();
  void fulfillOne();
  void reject(kj::Exception&& exception);
  void rejectOne(kj::Exception&& exception);
  bool empty() const;

 private:
  BaseNode& takeFront();

  kj::Own<Waiters> m_waiters;
};

}  // namespace oxmira::kj_asio
