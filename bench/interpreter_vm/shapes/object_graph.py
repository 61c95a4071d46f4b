# An instance-heavy object graph: nodes holding lists of edges to other nodes, walked breadth
# first, with attribute reads and updates on every visit.
class Node:
    def __init__(self, key):
        self.key = key
        self.edges = []
        self.dist = -1
        self.weight = 0


class Edge:
    def __init__(self, src, dst, cost):
        self.src = src
        self.dst = dst
        self.cost = cost


nodes = [Node(i) for i in range(3000)]
for n in nodes:
    for j in (1, 7, 31):
        other = nodes[(n.key * j + j * j) % len(nodes)]
        n.edges.append(Edge(n, other, (n.key + j) % 11))
total = 0
for start in range(0, 3000, 300):
    for n in nodes:
        n.dist = -1
    nodes[start].dist = 0
    queue = [nodes[start]]
    head = 0
    while head < len(queue):
        cur = queue[head]
        head += 1
        for e in cur.edges:
            d = e.dst
            d.weight += e.cost
            if d.dist < 0:
                d.dist = cur.dist + 1
                queue.append(d)
    total += sum(n.dist for n in nodes if n.dist > 0) + len(queue)
print(total, max(n.weight for n in nodes))
