"""Prices with tax."""


def with_tax(price, rate):
    """The price including tax at the given rate (0.19 for 19 %)."""
    return price * (1 + rate)


def total(prices, rate):
    """The sum of several prices, each with tax."""
    return sum(with_tax(p, rate) for p in prices)
