result = where(top(5, desc(Employee.salary))).select(Employee.name, Employee.salary).to_dict()
