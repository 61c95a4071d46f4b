"""The shop's stock: what is on the shelves and what to reorder."""

STOCK = {
    "apples": 42,
    "bread": 3,
    "coffee": 12,
    "milk": 4,
}


def low_stock(stock, threshold):
    """The items whose count is below the threshold, in name order."""
    return sorted(name for name, count in stock.items() if count < threshold)


if __name__ == "__main__":
    for name in low_stock(STOCK, 5):
        print("reorder", name)
