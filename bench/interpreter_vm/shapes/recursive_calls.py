# Recursive calls: a memo-free partition count, a tree walk over nested lists and a recursive
# power set size, each through plain function calls with several arguments.
def partitions(n, k):
    if n == 0:
        return 1
    if n < 0 or k == 0:
        return 0
    return partitions(n - k, k) + partitions(n, k - 1)


def make_tree(depth, seed):
    if depth == 0:
        return seed % 10
    return [make_tree(depth - 1, seed * 2 + 1), make_tree(depth - 1, seed * 3 + 2)]


def tree_sum(node, depth):
    if depth == 0:
        return node
    return tree_sum(node[0], depth - 1) + tree_sum(node[1], depth - 1) * 2 % 1000003


def count_subsets(items, i, target):
    if target == 0:
        return 1
    if i == len(items) or target < 0:
        return 0
    return count_subsets(items, i + 1, target - items[i]) + count_subsets(items, i + 1, target)


print(partitions(40, 20), tree_sum(make_tree(15, 1), 15),
      count_subsets([3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35], 0, 120))
